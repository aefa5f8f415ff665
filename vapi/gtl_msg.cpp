/*
 * Moves an 8-byte command header between raw bytes and a FifoHeader, low byte first on any host,
 * so fcode 0x0203 becomes 03 02; the caller must supply 8 bytes at p.
 */
#include "vapi/gtl_msg.h"

FifoHeader FIFO_ReadHeader(const std::uint8_t* p) {
  FifoHeader h;
  h.length = p[0];
  h.seq = p[1];
  h.type = p[2];
  h.cls = p[3];
  h.fcode = static_cast<std::uint16_t>(p[4] | p[5] << 8);
  h.reserved = static_cast<std::uint16_t>(p[6] | p[7] << 8);
  return h;
}

void FIFO_WriteHeader(std::uint8_t* p, const FifoHeader& h) {
  p[0] = h.length;
  p[1] = h.seq;
  p[2] = h.type;
  p[3] = h.cls;
  p[4] = static_cast<std::uint8_t>(h.fcode);
  p[5] = static_cast<std::uint8_t>(h.fcode >> 8);
  p[6] = static_cast<std::uint8_t>(h.reserved);
  p[7] = static_cast<std::uint8_t>(h.reserved >> 8);
}
