// Public recording, playback and speech conversion of a connection. Each
// call without a VapiRequestInfo (or with a NULL callback in it) blocks
// until the request completes; with a callback it returns -68012 and the
// callback follows.
#pragma once

#include <cstdint>

#include "vapi/vapi_types.h"
#include "vapi/vcore_rec.h"

// buffer or frame_handler (or both); a frame handler receives each frame.
std::int32_t VAPI_StartRecording(std::uint32_t conn_id, std::uint8_t media_host, std::uint8_t coding_scheme,
                                 std::uint8_t source_type, std::uint32_t duration_s, std::uint8_t* buffer,
                                 std::uint32_t buffer_size, VapiFrameHandler frame_handler, VapiRequestInfo* info);
// The stop takes effect at the recording's next message from the DSP.
std::int32_t VAPI_StopRecording(std::uint32_t conn_id);
// The library copies the data.
std::int32_t VAPI_StartPlaying(std::uint32_t conn_id, std::uint8_t media_host, std::uint8_t coding_scheme,
                               std::uint8_t source_type, std::uint32_t duration_s, const std::uint8_t* data,
                               std::uint32_t data_length, VapiRequestInfo* info);
std::int32_t VAPI_StopPlaying(std::uint32_t conn_id);
std::int32_t VAPI_ConvertHostSpeechData(std::uint32_t conn_id, const std::uint8_t* input, std::uint32_t input_length,
                                        std::uint8_t input_coding, std::uint8_t* output, std::uint32_t output_size,
                                        std::uint8_t output_coding, VapiRequestInfo* info);
