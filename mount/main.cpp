// vorn_mount [OPTIONS] DEVICE MOUNTPOINT: the phone's files as a folder (see
// mount/mounter.h).
#include "mount/mounter.h"

int main(int argc, char** argv) { return mount_main(argc, argv); }
