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
