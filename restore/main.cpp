// vorn_restore [OPTIONS] DEVICE DIR: brings back to the phone what the
// backup folder DIR holds and the phone lacks (see restore/restorer.h).
#include "restore/restorer.h"

int main(int argc, char** argv) { return restore_main(argc, argv); }
