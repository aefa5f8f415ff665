// The board an SMS call needs in process, for the SMS tests' fixtures: the
// simulated SPI and GPIO, the trunk powered, the line defaults, the DSP
// layer, its events and the tones, and the DSP brought up as start-up does.
#pragma once

#include <gtest/gtest.h>

#include "gateway/gw_dsp.h"
#include "gateway/gw_dsp_cmd.h"
#include "gateway/gw_dsp_events.h"
#include "gateway/gw_tones.h"
#include "gateway/ipkts_test_fixture.h"
#include "platform/watchdog.h"
#include "trunk/pstn_handoff.h"
#include "trunk/pstn_line.h"
#include "vapi/vapi_init.h"

namespace smstest {

// True when the DSP library came up.
inline bool SmsBoardUp(tkrb::test::SimRoot& root) {
  GW_SetSpiDevice(root.sim().OpenSpi());
  GW_SetGpioDevice(root.sim().OpenGpio());
  g_oBoardIssue = 0;
  root.sim().trunk().PowerOn(0);
  PSTN_InitDefaults();
  PSTN_ClearSentEvents();
  PSTN_ClearLineActions();
  g_bWatchdogEnable = 0;
  Dsp_LayerInit();
  Dsp_EventsInit();
  GW_TonesInit();
  testing::internal::CaptureStdout();
  Vapi_Init_Dev();
  testing::internal::GetCapturedStdout();
  return VAPI_IsInitialized();
}

}  // namespace smstest
