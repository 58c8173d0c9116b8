// vorn_put [OPTIONS] DEVICE LOCALFILE [FOLDER]: sends a file to the phone
// (see put/putter.h).
#include "put/putter.h"

int main(int argc, char** argv) { return put_main(argc, argv); }
