/*
 * Turns seven settings into parsed keys held in atomics. Setting() picks the store's text or the
 * built-in default, ptAuthLoadKeys() parses and publishes the results, and ptAuthKeys() hands out
 * a copy, loading first if nobody has. Defaults are checked at compile time, so the unchecked
 * dereferences of parse results always have a value.
 */
#include "transport/pt_auth_keys.h"

#include <array>
#include <atomic>

#include "board/board.h"
#include "platform/config_store.h"
#include "platform/ut_trace.h"

namespace {

struct KeyDef {
  std::string_view name;
  std::string_view value;
};

// The order of the data file is the index used everywhere here: 0 to 3 are masks, 4 to 6
// addresses.
constexpr std::array<KeyDef, PT_AUTH_KEY_COUNT> kDefs = {{
#define PT_AUTH_KEY(name, value, meaning) {#name, value},
#include "transport/pt_auth_defaults.inc"
#undef PT_AUTH_KEY
}};

// A missing entry leaves an empty value, which neither parser accepts, so it stops the build just
// as a misplaced one does.
constexpr bool DefaultsValid() {
  for (int i = 0; i < 4; ++i)
    if (!ptAuthParseMask(kDefs[i].value)) return false;
  for (int i = 4; i < PT_AUTH_KEY_COUNT; ++i)
    if (!ptAuthParseAddr(kDefs[i].value)) return false;
  return true;
}
static_assert(DefaultsValid(), "pt_auth_defaults.inc: four masks, then three dotted addresses");

constexpr PtAuthKeys MakeDefaults() {
  return PtAuthKeys{*ptAuthParseMask(kDefs[0].value),
                    *ptAuthParseMask(kDefs[1].value),
                    *ptAuthParseMask(kDefs[2].value),
                    *ptAuthParseMask(kDefs[3].value),
                    {*ptAuthParseAddr(kDefs[4].value), *ptAuthParseAddr(kDefs[5].value),
                     *ptAuthParseAddr(kDefs[6].value)}};
}
constexpr PtAuthKeys kDefaults = MakeDefaults();

// Masks packed into one word so that a reader never sees half a reload.
std::atomic<std::uint64_t> g_masks{0};
std::array<std::atomic<std::uint32_t>, 3> g_addrs{};
std::atomic<bool> g_loaded{false};

// The store's text of setting i, or its default when missing or bad.
std::string_view Setting(int i, char (&buf)[100]) {
  // The store lives on the board; without one (tools, benchmarks) only the
  // defaults exist.
  if (!board::Installed()) return kDefs[i].value;
  // The name can be passed as a C string because it comes from a literal made by #name.
  if (ConfigGetParam(kDefs[i].name.data(), buf, sizeof buf) != CONFIG_OK) return kDefs[i].value;
  const std::string_view v(buf);
  const bool ok = i < 4 ? ptAuthParseMask(v).has_value() : ptAuthParseAddr(v).has_value();
  // This view points into the caller's buf, so it must be parsed before the next call reuses the
  // buffer.
  if (ok) return v;
  if (UT_TraceLevels[UT_MOD_APP] <= 6)
    UT_Trace(UT_MOD_APP, 6, "ptAuthLoadKeys: bad %.*s, default used\r\n", static_cast<int>(kDefs[i].name.size()),
             kDefs[i].name.data());
  return kDefs[i].value;
}

}  // namespace

std::string_view ptAuthKeyName(int i) { return i >= 0 && i < PT_AUTH_KEY_COUNT ? kDefs[i].name : ""; }
std::string_view ptAuthKeyDefault(int i) { return i >= 0 && i < PT_AUTH_KEY_COUNT ? kDefs[i].value : ""; }

const PtAuthKeys& ptAuthDefaultKeys() { return kDefaults; }

void ptAuthLoadKeys() {
  char buf[100];
  std::uint64_t masks = 0;
  // Mask i lands at bit 16 * i: masks 1, 2, 3, 4 give 0x0004000300020001. The cast comes before
  // the shift because a shift by 48 needs 64 bits.
  for (int i = 0; i < 4; ++i) masks |= static_cast<std::uint64_t>(*ptAuthParseMask(Setting(i, buf))) << (16 * i);
  for (int i = 0; i < 3; ++i) g_addrs[i].store(*ptAuthParseAddr(Setting(4 + i, buf)));
  g_masks.store(masks);
  // Set last, so a reader that sees true also finds the values stored.
  g_loaded.store(true);
}

PtAuthKeys ptAuthKeys() {
  if (!g_loaded.load()) ptAuthLoadKeys();
  const std::uint64_t m = g_masks.load();
  // Undoes the packing; each cast keeps the low 16 bits of the shifted word.
  return PtAuthKeys{static_cast<std::uint16_t>(m),
                    static_cast<std::uint16_t>(m >> 16),
                    static_cast<std::uint16_t>(m >> 32),
                    static_cast<std::uint16_t>(m >> 48),
                    {g_addrs[0].load(), g_addrs[1].load(), g_addrs[2].load()}};
}
