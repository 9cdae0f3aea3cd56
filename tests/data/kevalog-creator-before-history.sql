CREATE TABLE IF NOT EXISTS SYS_Configure (
    CFG_No          INTEGER PRIMARY KEY AUTOINCREMENT,
    CFG_UserNo      INTEGER,
    CFG_Key         VARCHAR(250),
    CFG_Type        INTEGER,
    CFG_Value       VARCHAR(250),
    CFG_Stamp       VARCHAR(20),
    CFG_Description VARCHAR(250)
);
INSERT INTO SYS_Configure (cfg_key, cfg_value) VALUES ('System.Id', 'KEVA6.installer');
INSERT INTO SYS_Configure (cfg_key, cfg_value) VALUES ('System.Version', '1');
INSERT INTO SYS_Configure (cfg_key, cfg_value) VALUES ('Database.Id', 'KEVA6.installer');
INSERT INTO SYS_Configure (cfg_key, cfg_value) VALUES ('Database.Version', '1');
INSERT INTO SYS_Configure (cfg_key, cfg_value) VALUES ('Database.First.Date', DATETIME(CURRENT_TIMESTAMP, 'localtime'));
CREATE TABLE IF NOT EXISTS KEVALOG (
    EVENTLEVEL  TEXT NOT NULL,
    USERNAME    TEXT,
    IPADDR      TEXT,
    EVENTDES    TEXT NOT NULL,
    APPNAME     TEXT,
    DEVICENAME  TEXT,
    EVENTTIME   TEXT NOT NULL,
    SPAREFIELD1 TEXT,
    SPAREFIELD2 TEXT,
    SPAREFIELD3 TEXT
);
