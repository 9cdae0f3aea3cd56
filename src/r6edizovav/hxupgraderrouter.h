#ifndef HXUPGRADERROUTER_H
#define HXUPGRADERROUTER_H

#include "yb2core/yb2todorouter.h"

#include <functional>

class HXLogger;
class HXPassHistory;
class HXUpgraderRouterPrivate;
struct K6Settings;

// The service's commands. Each private slot NAME(YB2RpcPacket*, YB2RpcPacket) is
// the command "NAME"; it fills the reply's "err" and, where it has one, "results".
// Those that run long are called on several threads at once, so they touch the
// engine only through its thread-safe calls.
class HXUpgraderRouter : public YB2TodoRouter
{
    Q_OBJECT
public:
    explicit HXUpgraderRouter(QObject *parent = nullptr);

    // Hands the settings to the engine and starts it, after removing what writes
    // cut short by a crash left beside the files it keeps. The engine's reports
    // go to eventLogger from then on.
    bool start(const K6Settings &settings, HXLogger &eventLogger);
    // The process ends under a running pass: its record ends "stopped" now, and
    // nothing more is recorded.
    void stopHistory();
    // K6Common::whileParked of the engine; the engine's reports queued so far
    // reach the event log before action runs.
    bool whileEngineParked(const std::function<void()> &action);
    // The commands that wait on apt, dpkg or the network.
    bool runsLong(const YB2RpcPacket &request) override;
    // Thread-safe; for the reports built on the history.
    const HXPassHistory &passHistory() const;

    // A changing command from a peer that is not privileged is answered with
    // err 9993 and not run; a request without a known peer is not privileged.
    bool doSlot(YB2RpcPacket &reply, const YB2RpcPacket &request) override;

signals:
    // K6Common::parked of the engine, on the thread of the router.
    void engineParked();
    // The record of pass id is complete (HXPassHistory), on the thread of the router.
    void passEnded(qint64 id);

private slots:
    void agent_version(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void installer_debinfo(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void installer_installed(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void installer_executing(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void installer_cancel(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void upgrade_checkupdate(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void upgrade_localversion(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void upgrade_latestversion(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void upgrade_upgrade(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void upgrade_progress(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void upgrade_schedule_load(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void upgrade_schedule_save(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void upgrade_preview(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void upgrade_blocked(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void upgrade_unblock(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void upgrade_history(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);
    void upgrade_rollback(YB2RpcPacket *retObject, YB2RpcPacket cmdObject);

private:
    // "busy" (and "update" 2 while at work) and "reboot", shared by both version commands.
    void addEngineState(QJsonObject &results);

    HXUpgraderRouterPrivate *d;
};

#endif
