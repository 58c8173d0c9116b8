// vorn_mkdir [OPTIONS] DEVICE PATH: makes a folder on the phone (see
// mkdir/maker.h).
#include "mkdir/maker.h"

int main(int argc, char** argv) { return mkdir_main(argc, argv); }
