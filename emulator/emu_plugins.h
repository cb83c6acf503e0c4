#pragma once
// The emulator's built-in services. Each lives in its own file and installs
// its handlers on an Emulator; add new ones here and in emu_plugins.cpp.
namespace keloemu {

class Emulator;

// Everything below, in order.
void installDefaultServices(Emulator& emu);

// emu_basic.cpp: ping, status query, recorder of the logging service.
void installBasicServices(Emulator& emu);

} // namespace keloemu
