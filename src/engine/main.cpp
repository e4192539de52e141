// The data-transfer engine: started by the desktop application with its data path, port and
// log path; serves the control API on the loopback port until the process is ended.
#include "engine/server/engine.h"

int main(int argc, char** argv) { return engine::server::Main(argc, argv); }
