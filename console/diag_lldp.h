// The console's "lldp" command: the LLDP and LLDP-MED values the gateway
// advertises, the two switches (kept in the configuration store), the
// agent's trace and its start. Runs on the console thread.
#pragma once

// The text after "lldp" in the line's joined words, and its length; a
// negative length does nothing.
void mnt_DebugLldp(const char* text, int length);

// The blocks the keywords print.
void mnt_LldpUsage();
void mnt_LldpShowBasic();
void mnt_LldpShowOptional();
void mnt_LldpShowOptionalEntry();
void mnt_LldpShow8023();
void mnt_LldpShowMedCapa();
void mnt_LldpShowMedPolicy();
void mnt_LldpShowInventory();
void mnt_LldpShowMed();
void mnt_LldpShowAll();
// The words after "med".
void mnt_LldpMedCmd(const char* text, int length);
