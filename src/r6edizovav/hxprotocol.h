#ifndef HXPROTOCOL_H
#define HXPROTOCOL_H

// What the service and its clients say to each other: command names, the "err"
// of a reply, the step codes of "state" and "step", and the "exec" values of a
// work-queue record. The service and sysrenewctl both read them from here.
namespace HXProtocol {

// Command names, the "cmd" of a request.
namespace Cmd {
inline constexpr char AgentVersion[] = "agent_version";
inline constexpr char InstallerDebinfo[] = "installer_debinfo";
inline constexpr char InstallerInstalled[] = "installer_installed";
inline constexpr char InstallerExecuting[] = "installer_executing";
inline constexpr char InstallerCancel[] = "installer_cancel";
inline constexpr char UpgradeCheckupdate[] = "upgrade_checkupdate";
inline constexpr char UpgradeLocalversion[] = "upgrade_localversion";
inline constexpr char UpgradeLatestversion[] = "upgrade_latestversion";
inline constexpr char UpgradeUpgrade[] = "upgrade_upgrade";
inline constexpr char UpgradeProgress[] = "upgrade_progress";
inline constexpr char UpgradeScheduleLoad[] = "upgrade_schedule_load";
inline constexpr char UpgradeScheduleSave[] = "upgrade_schedule_save";
inline constexpr char UpgradePreview[] = "upgrade_preview";
inline constexpr char UpgradeHistory[] = "upgrade_history";
inline constexpr char UpgradeRollback[] = "upgrade_rollback";
inline constexpr char UpgradeUnblock[] = "upgrade_unblock";
inline constexpr char UpgradeBlocked[] = "upgrade_blocked";
// Every command, for clients that offer them by name.
inline constexpr const char *All[] = {
    AgentVersion,       InstallerDebinfo,    InstallerInstalled,   InstallerExecuting,
    InstallerCancel,    UpgradeCheckupdate,  UpgradeLocalversion,  UpgradeLatestversion,
    UpgradeUpgrade,     UpgradeProgress,     UpgradeScheduleLoad,  UpgradeScheduleSave,
    UpgradePreview,     UpgradeHistory,      UpgradeRollback,      UpgradeUnblock,
    UpgradeBlocked,
};
// Commands that change something, served only to root and the admin group
// unless access is open; every other command only reports. upgrade_checkupdate
// is one only with a "url": the root service would fetch what the client chose.
inline constexpr const char *Changing[] = {
    InstallerCancel,
    UpgradeCheckupdate,
    UpgradeUpgrade,
    UpgradeScheduleSave,
    UpgradeRollback,
    UpgradeUnblock,
};
} // namespace Cmd

// The "err" of a reply, and the err of the engine's signals.
enum Err : int {
    ErrNone = 0,
    ErrUnknownCommand = 9972,   // no router knows the command
    ErrScheduledBusy = 9992,    // a scheduled start found the engine at work
    ErrPermissionDenied = 9993, // a changing command from neither root nor the admin group
    ErrNoPackage = 9994,        // no description, or not installed
    ErrMissingParameter = 9995, // a required parameter is missing or empty
    ErrFailed = 9999,           // a package command failed
};

// What the engine is doing: "state" of upgrade_progress, "step" of
// installer_executing, and "state" of a work-queue record.
enum Step : int {
    StepIdle = 0,
    StepInstalling = 11,
    StepParked = 30,
    StepUpdating = 41,
    StepRepairing = 42,
    StepFinishing = 50,
    StepWaitingForOther = 60,
    StepHealthCheck = 70, // the health gate runs
    StepRollingBack = 71, // putting back what broke the gate
    StepDone = 99,
    StepListing = 111,
    StepDownloading = 112, // every listed package fetched before the first command
};

// "exec" of a work-queue record; absent reads as waiting.
enum Exec : int {
    ExecWaiting = 0,
    ExecHandedOut = 11,
    ExecFailed = 15,
};

} // namespace HXProtocol

#endif
