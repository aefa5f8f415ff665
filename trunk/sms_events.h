// The SMS event producers (DSP receive thread), _smsEvtThread and its
// dispatch of each event to the port's protocol, and the service's start.
#pragma once

#include "trunk/sms_service.h"

// One message's step: logged, then, under the port's step lock, handed to
// smsGenDtmfTone (type 2) or the port's transmit-complete (8) or receive
// (11) callback. received: the bytes behind the type. Messages of other
// types or of a port outside 0..7 are logged and dropped.
void smsDispatch(const SmsEvtMsg& msg, long received);

// Starts _smsEvtThread (it opens the queue): 0, or the creation error.
int smsEvtThreadStart();
// Waits, at most ms milliseconds, until the thread has its queue: true
// when it has.
bool smsEvtWaitReady(int ms);
// Test and benchmark tooling: stops the thread, removes the queue.
void smsEvtShutdown();

// The name of a DSP event number of the voice library, for the traces.
const char* smsEvtName(int type);
