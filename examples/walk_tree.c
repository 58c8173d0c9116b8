/* walk_tree DEVICE [FOLDER [FILE LOCAL]]: prints the tree below a folder of
 * the phone (default: the top folder), a line per entry indented by its
 * depth: a folder's name and "/", a file's name and its size. With FILE
 * and LOCAL it then fetches FILE into LOCAL with a progress line on
 * stderr. Ctrl-C cancels the call under way through vorn_cancel (safe in a
 * signal handler): the phone is left as it should be and the program ends
 * with status 130. */
#define _POSIX_C_SOURCE 200809L
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <vorn/vorn.h>

#define EXIT_CANCELLED 130 /* as a shell shows a run ended by SIGINT */

static vorn_session* volatile current = NULL;

static void on_interrupt(int signal_number) {
  (void)signal_number;
  vorn_cancel(current);
}

static int print_walked(void* context, const char* path, const vorn_entry* entry, int depth) {
  const char* name = strrchr(path, '/');
  (void)context;
  printf("%*s%s", 2 * depth, "", name != NULL ? name + 1 : path);
  if (entry->is_folder) printf("/\n");
  else if (entry->has_size) printf("  %" PRIu64 "\n", entry->size);
  else printf("\n");
  fflush(stdout); /* a line as soon as it is walked */
  return 0;
}

static int show_progress(void* context, uint64_t done, int64_t total) {
  (void)context;
  if (total > 0)
    fprintf(stderr, "\r%" PRIu64 " of %" PRId64 " bytes (%d%%)", done, total,
            (int)(done * 100 / (uint64_t)total));
  else fprintf(stderr, "\r%" PRIu64 " bytes", done);
  return 0;
}

int main(int argc, char** argv) {
  vorn_session* session = NULL;
  struct sigaction interrupt;
  int rc;
  if (argc != 2 && argc != 3 && argc != 5) {
    fprintf(stderr, "Usage: %s DEVICE [FOLDER [FILE LOCAL]]\n", argv[0]);
    return 2;
  }
  memset(&interrupt, 0, sizeof interrupt);
  interrupt.sa_handler = on_interrupt;
  sigemptyset(&interrupt.sa_mask);
  rc = vorn_open(argv[1], NULL, &session);
  current = session;
  sigaction(SIGINT, &interrupt, NULL);
  if (rc == VORN_OK) rc = vorn_walk(session, argc > 2 ? argv[2] : "/", print_walked, NULL);
  if (rc == VORN_OK && argc == 5) {
    vorn_set_progress(session, show_progress, NULL);
    rc = vorn_get_file(session, argv[3], argv[4]);
    fprintf(stderr, "\n");
  }
  if (rc != VORN_OK) fprintf(stderr, "%s: %s\n", argv[0], vorn_status_text(session));
  current = NULL;
  vorn_close(session);
  if (rc == VORN_ERR_CANCELLED) return EXIT_CANCELLED;
  return rc == VORN_OK ? 0 : 1;
}
