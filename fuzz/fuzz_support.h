// What the fuzz programs share: a process of its own network and IPC
// namespaces, seed corpora written from code, and a reader of input bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "board/sim/sim_board.h"

namespace tkrb::test {
class SimRoot;
}

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// Moves the process into network, IPC and mount namespaces of its own (a
// user namespace first without root) with lo up and a private /tmp, so
// that nothing a target opens reaches the host. Aborts when that is not
// possible. Call before any thread.
void Isolate();

// With TKRB_FUZZ_SEEDS=DIR in the environment: writes the seeds into DIR
// (one file each) and exits. Lets a target's corpus be made again from the
// code that knows the layouts.
void WriteSeedsIfAsked(const std::vector<Bytes>& seeds);

// Takes bytes from the front of an input; reads past the end give zeros.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  std::uint8_t U8() { return n_ > 0 ? (--n_, *p_++) : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() << 8 | U8()); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) << 16 | U16(); }
  std::span<const std::uint8_t> Take(std::size_t n) {
    if (n > n_) n = n_;
    std::span<const std::uint8_t> s(p_, n);
    p_ += n;
    n_ -= n;
    return s;
  }
  std::span<const std::uint8_t> Rest() { return Take(n_); }
  std::size_t left() const { return n_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// A simulated board on a fresh root, powered on, for targets whose code
// reads the store, the boot environment or the board's files. Its
// watchdog is stopped (no target refreshes it) and a restart the code asks
// for is ignored: either would otherwise run the program again from its
// start. Aborts when the board does not come up. Call after Isolate.
tkrb::test::SimRoot* PoweredBoard();

// A board root that lives as long as the process (the fuzzer never ends it
// in order); its directory goes when the process exits.
tkrb::test::SimRoot* LastingRoot(const board::sim::Options& opts);

// A failed property: the input is a finding. Prints why and aborts.
[[noreturn]] void Fail(const std::string& why);

}  // namespace fuzz
