/* eventlogfloor DATABASE CREATOR_SQL EVENTS
 *
 * The floor of eventlog_ingest: the rows that HXLogger writes for package
 * commands, inserted with the sqlite3 C API from one thread through one
 * prepared statement, 1000 to a transaction, into a database made by the event
 * log's creator script. Prints events/s; fails unless every row arrived. */
#include "eventlogschema.h"

#include <string.h>
#include <time.h>

#define BATCH 1000

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int bind_text(sqlite3_stmt *statement, int index, const char *text)
{
    return sqlite3_bind_text(statement, index, text, -1, SQLITE_STATIC);
}

int main(int argc, char **argv)
{
    if (argc != 4 || atol(argv[3]) <= 0) {
        fprintf(stderr, "usage: eventlogfloor DATABASE CREATOR_SQL EVENTS\n");
        return 2;
    }
    const char *path = argv[1];
    const long events = atol(argv[3]);
    if (eventlog_create(path, argv[2]) != 0) {
        fprintf(stderr, "eventlogfloor: cannot create %s\n", path);
        return 1;
    }

    const double start = now_s();
    sqlite3 *db = NULL;
    sqlite3_stmt *insert = NULL;
    /* The statement of hxlogger/engine.sql, with the same time stamp per row. */
    if (sqlite3_open(path, &db) != SQLITE_OK
        || sqlite3_prepare_v2(db,
                              "INSERT INTO KEVALOG (EVENTLEVEL, EVENTDES, APPNAME, USERNAME, IPADDR, DEVICENAME, "
                              "EVENTTIME) VALUES (?1, ?2, ?3, ?4, ?5, ?6, (DATETIME(CURRENT_TIMESTAMP, 'localtime')));",
                              -1, &insert, NULL)
            != SQLITE_OK) {
        fprintf(stderr, "eventlogfloor: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    char desc[64];
    int failed = 0;
    for (long done = 0; done < events && !failed;) {
        failed |= sqlite3_exec(db, "BEGIN IMMEDIATE;", NULL, NULL, NULL) != SQLITE_OK;
        for (int i = 0; i < BATCH && done < events; ++i, ++done) {
            snprintf(desc, sizeof desc, "Upgrade: manypkg%02ld", done % 25 + 1);
            failed |= bind_text(insert, 1, "Information") != SQLITE_OK;
            failed |= bind_text(insert, 2, desc) != SQLITE_OK;
            failed |= bind_text(insert, 3, "bench") != SQLITE_OK;
            failed |= bind_text(insert, 4, "") != SQLITE_OK;
            failed |= bind_text(insert, 5, "") != SQLITE_OK;
            failed |= bind_text(insert, 6, "") != SQLITE_OK;
            failed |= sqlite3_step(insert) != SQLITE_DONE;
            sqlite3_reset(insert);
        }
        failed |= sqlite3_exec(db, "COMMIT;", NULL, NULL, NULL) != SQLITE_OK;
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    const double elapsed = now_s() - start;

    const long rows = eventlog_rows(path);
    if (failed || rows != events) {
        fprintf(stderr, "eventlogfloor: %ld of %ld rows arrived\n", rows, events);
        return 1;
    }
    printf("%.0f\n", (double)events / elapsed);
    return 0;
}
