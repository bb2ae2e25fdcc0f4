/* Preloaded into the program (LD_PRELOAD) by scale_bench.py: starts SQLite before the store's first open,
   so that the store's process-wide SQLite settings are refused and the program runs without them. The
   program says so on standard error ("database settings: SQLite refused its settings"). */
#include <sqlite3.h>

__attribute__((constructor)) static void start_sqlite_early(void) { sqlite3_initialize(); }
