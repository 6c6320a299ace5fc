// veltrane [FOLDER]: the desktop window; a folder given selects it at start.
#include "brimvale/gui/startup.h"

int main(int argc, char** argv) { return brimvale::gui::main(argc, argv); }
