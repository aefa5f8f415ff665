// PHY registers and LAN link modes of the two LAN ports.
// Placeholder: completed by platform/ (PHY registers and LAN link modes).
#pragma once

// The stored link setting of a LAN port into the given outputs (1 or 0
// each): auto-negotiation, full duplex, 100 Mbit/s. Always 1.
int GW_GetPHYConfig(int lan, int* auto_nego, int* full, int* speed100);

// Stores and forces a manual speed and duplex; nothing when full or
// speed100 is -1.
void GW_SetPHYManual(int lan, int full, int speed100);

// Stores auto-negotiation for the port and runs it.
void GW_SetPHYAutoNego(int lan);
