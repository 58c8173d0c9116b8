// vorn_contacts [OPTIONS] DIR: the contacts of a backup folder as vCard 3.0
// or CSV (see contacts/exporter.h).
#include "contacts/exporter.h"

int main(int argc, char** argv) { return contacts_main(argc, argv); }
