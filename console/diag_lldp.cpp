/*
 * Picks a handler from the first letters of the command text and prints LLDP and LLDP-MED state to
 * the console. mnt_DebugLldp is the entry point and hands the text after "med" to mnt_LldpMedCmd;
 * the show functions fetch their values afresh on each call. Switches alone writes the stored keys
 * and the two shared flags, and it calls GW_StartLldp when LLDP goes from off to on.
 */
#include "console/diag_lldp.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "mgmt/mgmt_services.h"
#include "platform/config_store.h"
#include "platform/console_channels.h"
#include "platform/phy.h"

namespace {

// The keyword matches the first letters of the text.
bool Starts(const char* text, int length, const char* word) {
  // The length test comes first, so strncmp never looks past the given text. Trailing letters are
  // ignored: "showx" with length 5 matches "show", while "sho" with length 3 does not.
  const int n = static_cast<int>(std::strlen(word));
  return length >= n && std::strncmp(text, word, static_cast<std::size_t>(n)) == 0;
}

// The text as given (it need not be terminated at length).
void Unknown(const char* text, int length) { con_printf("Unknown command '%.*s' \r\n", length, text); }

const char* Supported(bool on) { return on ? "(supported)" : "(not supported)"; }

void Switches(const char* text, int length) {
  // The words arrive joined, so the digits sit at indexes 3 and 4: "set10" gives '1' and '0'.
  // Testing the length first keeps both reads inside the text.
  const bool digits = length == 5 && (text[3] == '0' || text[3] == '1') && (text[4] == '0' || text[4] == '1');
  if (!digits) {
    Unknown(text, length);
    con_printf("Ex) lldp set 1 1 => LLDP On, MED On  \r\n");
    con_printf("    lldp set 1 0 => LLDP On, MED Off \r\n");
    return;
  }
  const bool lldp = text[3] == '1';
  // MED counts only while LLDP is on.
  const bool med = lldp && text[4] == '1';
  // Both keys are written before the single commit. Refused input has already returned, so it
  // changes neither the store nor the flags.
  ConfigSetParam(LLDP_CTRL_KEY, lldp ? "1" : "0");
  ConfigSetParam(LLDP_MEDCTRL_KEY, med ? "1" : "0");
  ConfigCommit();
  // Only a change from off to on starts LLDP, and both flags hold their new values before the
  // call. This path returns without the status line below; "set11" while LLDP is already on skips
  // the start and prints it.
  if (lldp && g_bLldpEnabled.load() == 0) {
    g_bLldpEnabled.store(1);
    g_bLldpMedEnabled.store(med ? 1 : 0);
    GW_StartLldp();
    return;
  }
  g_bLldpEnabled.store(lldp ? 1 : 0);
  g_bLldpMedEnabled.store(med ? 1 : 0);
  con_printf("LLDP : %s, MED : %s \r\n", lldp ? "On" : "Off", med ? "On" : "Off");
}

}  // namespace

void mnt_LldpUsage() {
  con_printf("\r\n");
  con_printf("lldp main command \r\n");
  con_printf("lldp show    : display all LLDP items \r\n");
  con_printf("lldp set x x : LLDP & MED Enable/Disable (1:On, 0:Off) \r\n");
  con_printf("lldp basic   : LLDP Basic/Optional TLVs \r\n");
  con_printf("lldp med     : TIA LLDP-MED  \r\n");
  con_printf("lldp trace on/off \r\n");
  con_printf("\r\n");
}

void mnt_LldpShowBasic() {
  con_printf("\r\n");
  con_printf("== LLDP Enabled/Disabled == \r\n");
  con_printf("LLDP                     : %s \r\n", g_bLldpEnabled.load() ? "Enabled" : "Disabled");
  con_printf("LLDP-MED                 : %s \r\n", g_bLldpMedEnabled.load() ? "Enabled" : "Disabled");
  con_printf("\r\n");
  con_printf("== LLDP Basic Information == \r\n");
  con_printf("Chassis ID               : %s \r\n", LldpShowChassisId().c_str());
  con_printf("Port ID                  : %s \r\n", LldpShowPortId().c_str());
  con_printf("Time-to-live             : %d \r\n", LldpShowTxTtl());
}

void mnt_LldpShowOptional() {
  char name[128] = "", desc[128] = "";
  LldpGetSysName(name);
  LldpGetSysDesc(desc);
  con_printf("\r\n");
  con_printf("== LLDP Optional Information == \r\n");
  con_printf("Port Description         : %s \r\n", LldpShowPortDesc().c_str());
  con_printf("System Name              : %s \r\n", name);
  con_printf("System Description       : %s \r\n", desc);
  // The hex value shows the whole mask, but only four bits have names. 0x0020 prints as "0020
  // (Telephone)"; a mask with none of the four leaves the brackets empty.
  const unsigned cap = LldpShowSysCapabilities();
  std::string line;
  if (cap & 0x04) line += "MAC Bridge";
  if (cap & 0x10) line += "Router";
  if (cap & 0x20) line += "Telephone";
  if (cap & 0x80) line += "Station Only";
  con_printf("System Capabilities      : %04x (%s)\r\n", cap, line.c_str());
}

void mnt_LldpShowOptionalEntry() { mnt_LldpShowOptional(); }

void mnt_LldpShow8023() {
  std::uint8_t phy[6] = {};
  LldpShowMacPhyConfig(phy);
  int auto_nego = 0;
  GW_GetPHYConfig(1, &auto_nego, nullptr, nullptr);
  // Two-byte fields come high byte first: 0x24 and 0x00 make 0x2400. The 0x20 and 0x04 tests below
  // look at the high byte alone, so in the joined value they are bits 0x2000 and 0x0400.
  const unsigned pmd = static_cast<unsigned>(phy[2] << 8 | phy[3]);
  const int mau = phy[4] << 8 | phy[5];
  con_printf("\r\n");
  con_printf("== LLDP IEEE 802.3 MAC/PHY Information == \r\n");
  con_printf("Auto-negotiation support : %s \r\n", phy[1] ? "supported" : "not supported");
  con_printf("Auto-negotiation status  : %s \r\n", auto_nego ? "enabled" : "not enabled");
  con_printf("Physical Media Dependent : %04x \r\n", pmd);
  if (phy[2] & 0x20) con_printf("                  - 0x20 : 10Base-T (Full duplex mode) \r\n");
  if (phy[2] & 0x04) con_printf("                  - 0x04 : 100Base-Tx (Full duplex mode) \r\n");
  con_printf("Medium Attachment Unit   : %d ", mau);
  con_printf("%s", mau == 2 ? "(Thick coax) \r\n" : mau == 16 ? " (100BaseTXFD)" : "Unknown");
}

void mnt_LldpShowMedCapa() {
  std::uint8_t med[3] = {};
  LldpShowMedCapabilities(med);
  // Bytes 0x00 and 0x23 make 0x0023, that is 0x20 + 0x02 + 0x01: inventory, network policy and
  // capabilities are supported.
  const unsigned cap = static_cast<unsigned>(med[0] << 8 | med[1]);
  con_printf("Capabilities             : 0x%04x \r\n", cap);
  con_printf("                - 0x0001 : LLDP-MED Capabilties %s \r\n", Supported(cap & 0x01));
  con_printf("                - 0x0002 : Network Policy %s \r\n", Supported(cap & 0x02));
  con_printf("                - 0x0004 : Location Identification %s \r\n", Supported(cap & 0x04));
  con_printf("                - 0x0008 : Extended Power Via MDI-PSE %s \r\n", Supported(cap & 0x08));
  con_printf("                - 0x0010 : Extended Power Via MDI-PD %s \r\n", Supported(cap & 0x10));
  con_printf("                - 0x0020 : Inventory %s \r\n", Supported(cap & 0x20));
  con_printf("\r\n");
  static constexpr const char* kClass[] = {"(Type Not Defined) \r\n ", "(Endpoint Class I) \r\n ",
                                           "(Endpoint Class II) \r\n ", "(Endpoint Class III) \r\n ",
                                           "(Network Connectivity) \r\n "};
  con_printf("Class Type               : %02x %s", med[2], med[2] < 5 ? kClass[med[2]] : "(Error) \r\n ");
}

void mnt_LldpShowMedPolicy() {
  std::uint8_t pol[4] = {};
  LldpShowNetworkPolicy(pol);
  static constexpr const char* kApp[] = {"(Voice) \r\n",           "(Voice Signaling) \r\n",
                                         "(Guest Voice) \r\n",     "(Guest Voice Signaling) \r\n",
                                         "(Softphone Voice) \r\n", "(Video Conferencing) \r\n",
                                         "(Streaming Video) \r\n", "(Video Signaling) \r\n"};
  con_printf("\r\n");
  // Types count from 1 and the table from 0, hence the minus one; 0 and values above 8 print as
  // reserved.
  con_printf("Application Type         : %02x %s", pol[0],
             pol[0] >= 1 && pol[0] <= 8 ? kApp[pol[0] - 1] : "(Reserved) \r\n");
  con_printf("Unknown Policy           : %s \r\n", pol[1] & 0x80 ? "Unknown" : "defined");
  con_printf("Tagged Flag              : %s \r\n", pol[1] & 0x40 ? "IEEE 802.1Q" : "untagged");
  // The three numbers cross byte boundaries: 12 bits of VLAN ID, 3 of priority, 6 of DSCP. With
  // pol[1] = 0x40, pol[2] = 0xC9 and pol[3] = 0x6E, the VLAN is 0 << 7 | 100 = 100, the priority
  // is 1 << 2 | 1 = 5, and the DSCP is 0x6E & 0x3F = 46.
  con_printf("VLAN ID                  : %d \r\n", (pol[1] & 0x1F) << 7 | pol[2] >> 1);
  con_printf("Layer 2 Priority         : %d \r\n", (pol[2] & 1) << 2 | pol[3] >> 6);
  con_printf("DSCP Value               : %d \r\n", pol[3] & 0x3F);
}

void mnt_LldpShowInventory() {
  struct Item {
    // Used as the con_printf format itself, so it must hold exactly one %s.
    const char* label;
    int (*get)(char*);
  };
  static constexpr Item kItems[] = {
      {"Hardware Revision        : %s\r\n", LldpGetHwRevision}, {"Firmware Revision        : %s\r\n", LldpGetFwRevision},
      {"Software Revision        : %s\r\n", LldpGetSwRevision}, {"Serial Number            : %s\r\n", LldpGetSerialNumber},
      {"Manufacturer Name        : %s\r\n", LldpGetManufacturer}, {"Model Name               : %s\r\n", LldpGetModelName},
      {"Asset ID                 : %s\r\n", LldpGetAssetId},
  };
  con_printf("\r\n");
  for (const Item& it : kItems) {
    char text[128] = "";
    it.get(text);
    con_printf(it.label, text);
  }
  con_printf("\r\n");
}

void mnt_LldpShowMed() {
  con_printf("\r\n");
  con_printf("== LLDP-MED Information \r\n");
  mnt_LldpShowMedCapa();
  mnt_LldpShowMedPolicy();
  mnt_LldpShowInventory();
}

void mnt_LldpShowAll() {
  con_printf("== LLDP Information == \r\n");
  mnt_LldpShowBasic();
  mnt_LldpShowOptional();
  mnt_LldpShow8023();
  mnt_LldpShowMed();
}

void mnt_LldpMedCmd(const char* text, int length) {
  if (length < 0) return;
  // With length 0, Starts returns false without reading the text, and the next test checks the
  // length before text[0].
  if (Starts(text, length, "show")) {
    mnt_LldpShowMed();
  } else if (length == 0 || text[0] == '?') {
    con_printf("\r\n");
    con_printf("lldp TIA organizationally specific command \r\n");
    con_printf("lldp med show    : display TIA MED items \r\n");
    con_printf("\r\n");
    mnt_LldpShowMed();
  } else {
    Unknown(text, length);
  }
}

void mnt_DebugLldp(const char* text, int length) {
  // Null text is accepted only with length 0, which leads to the usage text.
  if (length < 0 || (length > 0 && !text)) return;
  if (length == 0 || text[0] == '?') {
    mnt_LldpUsage();
  } else if (Starts(text, length, "show")) {
    mnt_LldpShowAll();
  } else if (Starts(text, length, "set")) {
    Switches(text, length);
  } else if (Starts(text, length, "basic")) {
    mnt_LldpShowBasic();
    mnt_LldpShowOptional();
  } else if (Starts(text, length, "med")) {
    // Printed before the rest of the text is examined, so "medfoo" shows this block and then
    // reports 'foo' as unknown.
    mnt_LldpShow8023();
    mnt_LldpMedCmd(text + 3, length - 3);
  } else if (Starts(text, length, "traceon")) {
    LldpSetTrace(true);
  } else if (Starts(text, length, "traceoff")) {
    LldpSetTrace(false);
  } else if (Starts(text, length, "start")) {
    con_printf("LLDP Start \r\n");
    GW_StartLldp();
  } else {
    Unknown(text, length);
  }
}
