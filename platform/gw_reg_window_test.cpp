/*
 * Checks that register access through the platform functions lands on the right word and leaves
 * the memory around the window alone. WindowBoard is installed as the board and maps the window
 * onto ordinary memory filled with a guard pattern, with extra words before and after it. The
 * suite installs it once, since the mapping is made once and shared by the tests, which also read
 * that memory directly to see what the functions did.
 */
#include "platform/reg_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "board/board.h"

namespace {

constexpr std::size_t kWords = REG_WINDOW_SIZE / 4;
constexpr std::size_t kGuardWords = 64;
constexpr std::uint32_t kGuard = 0x5A5A5A5A;

// The window over plain memory with guard words on both sides, so that a
// register access outside it shows.
class GuardedWindow final : public board::RegisterWindow {
 public:
  // Points to memory owned by WindowBoard, which must outlive the window; the vector keeps its
  // size, so the base address stays valid.
  explicit GuardedWindow(std::vector<std::uint32_t>* mem) : mem_(mem) {}
  volatile std::uint32_t* Base() override { return mem_->data() + kGuardWords; }
  std::size_t Size() const override { return REG_WINDOW_SIZE; }

 private:
  std::vector<std::uint32_t>* mem_;
};

// A board that has nothing but the register window.
class WindowBoard final : public board::Board {
 public:
  WindowBoard() : Board("/nonexistent"), mem_(kWords + 2 * kGuardWords, kGuard) {}
  board::Backend backend() const override { return board::Backend::Sim; }
  std::unique_ptr<board::GpioDevice> OpenGpio() override { return nullptr; }
  std::unique_ptr<board::SpiDevice> OpenSpi() override { return nullptr; }
  std::unique_ptr<board::BootEnvDevice> OpenBootEnv() override { return nullptr; }
  std::unique_ptr<board::SerialLine> OpenSerial() override { return nullptr; }
  std::unique_ptr<board::Eth0Driver> OpenEth0Driver() override { return nullptr; }
  std::unique_ptr<board::RegisterWindow> MapRegisters(std::uint32_t phys, std::size_t len) override {
    // Counted before the range check, so refused requests show up too.
    ++maps;
    if (phys != REG_WINDOW_PHYS || len != REG_WINDOW_SIZE) return nullptr;
    return std::make_unique<GuardedWindow>(&mem_);
  }
  board::SystemServices& System() override { std::abort(); }

  // The upper guard starts at word kGuardWords + kWords, right after the last register.
  bool GuardsIntact() const {
    for (std::size_t i = 0; i < kGuardWords; ++i)
      if (mem_[i] != kGuard || mem_[kGuardWords + kWords + i] != kGuard) return false;
    return true;
  }
  int maps = 0;

 private:
  std::vector<std::uint32_t> mem_;
};

class RegWindowTest : public ::testing::Test {
 protected:
  // One window for the whole program, as on the board.
  static void SetUpTestSuite() {
    auto b = std::make_unique<WindowBoard>();
    // Ownership moves to Install on the next line, so this plain pointer is to be used only until
    // Uninstall.
    board_ = b.get();
    board::Install(std::move(b));
  }
  static void TearDownTestSuite() { board::Uninstall(); }
  static WindowBoard* board_;
};
WindowBoard* RegWindowTest::board_ = nullptr;

TEST_F(RegWindowTest, RegistersInsideTheWindowReadBackWhatWasWritten) {
  volatile std::uint32_t* base = RegWindowBase();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(RegWindowOpen(), base);
  EXPECT_EQ(board_->maps, 1) << "mapped once";

  const std::uint32_t last = REG_WINDOW_PHYS + REG_WINDOW_SIZE - 4;
  RegWindowWrite(REG_WINDOW_PHYS, 0x11111111);
  RegWindowWrite(REG_WINDOW_PHYS + 0x100, 0x22222222);
  RegWindowWrite(last, 0x33333333);
  EXPECT_EQ(RegWindowRead(REG_WINDOW_PHYS), 0x11111111u);
  // Byte offset 0x100 is word 64 of the window.
  EXPECT_EQ(base[0x100 / 4], 0x22222222u);
  EXPECT_EQ(RegWindowRead(last), 0x33333333u);
  EXPECT_TRUE(board_->GuardsIntact());
}

TEST_F(RegWindowTest, MisalignedOrOutsideAddressesReadZeroAndAreNotWritten) {
  volatile std::uint32_t* base = RegWindowBase();
  ASSERT_NE(base, nullptr);
  base[0] = 0xAAAAAAAA;
  base[1] = 0xBBBBBBBB;
  // The first two would fall on words 0 and 1 if the low address bits were dropped, which is why
  // those words get known values. The next two are the words just below and just past the window,
  // where a stray write would hit a guard.
  const std::uint32_t refused[] = {REG_WINDOW_PHYS + 2, REG_WINDOW_PHYS + 5, REG_WINDOW_PHYS - 4,
                                   REG_WINDOW_PHYS + REG_WINDOW_SIZE, 0xFFFFFFFC, 0};
  for (std::uint32_t a : refused) {
    SCOPED_TRACE(a);
    EXPECT_EQ(RegWindowRead(a), 0u);
    RegWindowWrite(a, 0x12345678);
  }
  EXPECT_EQ(base[0], 0xAAAAAAAAu);
  EXPECT_EQ(base[1], 0xBBBBBBBBu);
  EXPECT_TRUE(board_->GuardsIntact());
}

}  // namespace
