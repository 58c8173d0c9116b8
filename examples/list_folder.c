/* list_folder DEVICE [FOLDER]: lists a folder of the phone (default: the top
 * folder), one line per entry: the name, a tab, and the size in bytes or the
 * word "directory". */
#include <inttypes.h>
#include <stdio.h>
#include <vorn/vorn.h>

static int print_entry(void* context, const vorn_entry* entry) {
  (void)context;
  if (entry->is_folder) printf("%s\tdirectory\n", entry->name);
  else if (entry->has_size) printf("%s\t%" PRIu64 "\n", entry->name, entry->size);
  else printf("%s\t\n", entry->name);
  return 0;
}

int main(int argc, char** argv) {
  vorn_session* session = NULL;
  int rc;
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "Usage: %s DEVICE [FOLDER]\n", argv[0]);
    return 2;
  }
  rc = vorn_open(argv[1], NULL, &session);
  if (rc == VORN_OK) rc = vorn_list(session, argc > 2 ? argv[2] : "/", print_entry, NULL);
  if (rc != VORN_OK) fprintf(stderr, "%s: %s\n", argv[0], vorn_status_text(session));
  vorn_close(session);
  return rc == VORN_OK ? 0 : 1;
}
