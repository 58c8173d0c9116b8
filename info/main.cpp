// vorn_info [OPTIONS] DEVICE: what the phone is and holds (see
// info/teller.h).
#include "info/teller.h"

int main(int argc, char** argv) { return info_main(argc, argv); }
