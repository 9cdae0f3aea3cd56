#ifndef EVENTLOGSCHEMA_H
#define EVENTLOGSCHEMA_H

/* Shared by eventlog_ingest and its floor: both start from the same empty
 * database, made by the event log's own creator script, and both end by
 * counting the rows that arrived. */

#include <sqlite3.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* Removes any database at path and makes it anew from the script; 0 on success. */
static inline int eventlog_create(const char *path, const char *creatorScript)
{
    FILE *file = fopen(creatorScript, "rb");
    if (file == NULL)
        return -1;
    char *script = (char *)calloc(1, 1 << 20);
    const size_t size = script == NULL ? 0 : fread(script, 1, (1 << 20) - 1, file);
    fclose(file);
    if (size == 0) {
        free(script);
        return -1;
    }
    unlink(path);
    sqlite3 *db = NULL;
    int result = sqlite3_open(path, &db);
    if (result == SQLITE_OK)
        result = sqlite3_exec(db, script, NULL, NULL, NULL);
    sqlite3_close(db);
    free(script);
    return result == SQLITE_OK ? 0 : -1;
}

/* The rows of KEVALOG, or -1 when they cannot be counted. */
static inline long eventlog_rows(const char *path)
{
    sqlite3 *db = NULL;
    sqlite3_stmt *count = NULL;
    long rows = -1;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM KEVALOG;", -1, &count, NULL) == SQLITE_OK
        && sqlite3_step(count) == SQLITE_ROW)
        rows = (long)sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
    return rows;
}

#endif
