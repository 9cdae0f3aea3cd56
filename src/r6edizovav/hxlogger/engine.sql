-- Statements of the event log. Placeholders bind by name from the event record.
SQL: kevalog_append
INSERT INTO KEVALOG (EVENTLEVEL, EVENTDES, APPNAME, USERNAME, IPADDR, DEVICENAME, EVENTTIME)
VALUES (:level, :desc, :app, :userid, :ipaddr, :device, (DATETIME(CURRENT_TIMESTAMP, 'localtime')));
params:
level       string
desc        string
app         string
userid      string
ipaddr      string
device      string

-- The pass history. Each pass row is written by the one thread that runs the
-- pass; the readers only ever see whole statements.
SQL: pass_begin
INSERT INTO UPGRADEPASS (TRIGGERNAME, STARTTIME, OUTCOME) VALUES (:trigger, :start, 'running');
params:
trigger     string
start       string

SQL: pass_entry_add
INSERT INTO UPGRADEPACKAGE (PASSID, PACKAGE, VERSIONBEFORE, VERSIONAFTER, OUTCOME, REASON, MESSAGE)
VALUES (:pass, :package, :before, :after, :outcome, :reason, :message);
params:
pass        integer
package     string
before      string
after       string
outcome     string
reason      string
message     string

SQL: pass_entry_finish
UPDATE UPGRADEPACKAGE SET VERSIONBEFORE = :before, VERSIONAFTER = :after, OUTCOME = :outcome,
    REASON = :reason, MESSAGE = :message
WHERE ENTRYID = :entry;
params:
entry       integer
before      string
after       string
outcome     string
reason      string
message     string

SQL: pass_recount
UPDATE UPGRADEPASS SET
    UPGRADED = (SELECT count(*) FROM UPGRADEPACKAGE WHERE PASSID = :pass AND OUTCOME = 'upgraded'),
    FAILED = (SELECT count(*) FROM UPGRADEPACKAGE WHERE PASSID = :pass AND OUTCOME = 'failed'),
    SKIPPED = (SELECT count(*) FROM UPGRADEPACKAGE WHERE PASSID = :pass AND OUTCOME = 'skipped'),
    UNCHANGED = (SELECT count(*) FROM UPGRADEPACKAGE WHERE PASSID = :pass AND OUTCOME = 'unchanged')
WHERE PASSID = :pass;
params:
pass        integer

SQL: pass_end
UPDATE UPGRADEPASS SET ENDTIME = :end, OUTCOME = :outcome WHERE PASSID = :pass;
params:
pass        integer
end         string
outcome     string

SQL: pass_unended
SELECT PASSID AS id FROM UPGRADEPASS WHERE ENDTIME IS NULL ORDER BY PASSID;

SQL: pass_entries_interrupt
UPDATE UPGRADEPACKAGE SET OUTCOME = 'failed', REASON = 'interrupted', MESSAGE = :message
WHERE PASSID = :pass AND OUTCOME = 'running';
params:
pass        integer
message     string

SQL: pass_list
SELECT PASSID AS id, TRIGGERNAME AS "trigger", STARTTIME AS "start", ENDTIME AS "end", OUTCOME AS outcome,
    UPGRADED AS upgraded, FAILED AS failed, SKIPPED AS skipped, UNCHANGED AS unchanged
FROM UPGRADEPASS ORDER BY PASSID DESC LIMIT :limit;
params:
limit       integer

SQL: pass_get
SELECT PASSID AS id, TRIGGERNAME AS "trigger", STARTTIME AS "start", ENDTIME AS "end", OUTCOME AS outcome,
    UPGRADED AS upgraded, FAILED AS failed, SKIPPED AS skipped, UNCHANGED AS unchanged
FROM UPGRADEPASS WHERE PASSID = :pass;
params:
pass        integer

SQL: pass_entries
SELECT PACKAGE AS package, VERSIONBEFORE AS "before", VERSIONAFTER AS "after", OUTCOME AS outcome,
    REASON AS reason, MESSAGE AS message
FROM UPGRADEPACKAGE WHERE PASSID = :pass ORDER BY ENTRYID;
params:
pass        integer

SQL: pass_counts
SELECT OUTCOME AS outcome, count(*) AS count FROM UPGRADEPASS GROUP BY OUTCOME;

SQL: pass_command_counts
SELECT OUTCOME AS outcome, count(*) AS count FROM UPGRADEPACKAGE
WHERE OUTCOME IN ('upgraded', 'failed') GROUP BY OUTCOME;
