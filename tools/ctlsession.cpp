/*
 * Carries out the commands of sysrenewctl: each asks the service over its local socket, prints the
 * answer as text or JSON and returns an exit status. Requests go through ask(), which handles the
 * connection; succeeded() then judges the reply's "err", and results() joins both and unpacks the
 * "results" object. Plain commands hand show() a function that prints the text form. upgrade() and
 * undo() start a pass and then may pass control to follow(), which sets m_following so that ask()
 * bears a restart of the service. Answers go to m_out and complaints to m_err, so that JSON output
 * stays readable for scripts.
 */
#include "ctlsession.h"

#include "ctlblocklist.h"
#include "ctlcommands.h"
#include "ctlpackagestate.h"
#include "ctlschedulecheck.h"
#include "ctlpreview.h"
#include "ctlhistory.h"
#include "ctlpassfollower.h"

#include "hxprotocol.h"
#include "yb2core/yb2localclient.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <thread>
#include <unistd.h>

using namespace HXProtocol;

namespace {

// The pause before ask() repeats a question. It is also the step by which the grace time below is
// counted, which gives 10000 / 500 = 20 repeats at most.
constexpr int PollMs = 500;
// Far longer than the service takes to start.
constexpr int RestartGraceMs = 10000;
// The service's own default, sent so that the client's --limit reads the same.
constexpr int DefaultHistoryLimit = 10;

// Only the number 1 means yes; a missing flag or a JSON true reads as 0 and gives "no".
QString yesNo(const QJsonValue &flag)
{
    return flag.toInt() == 1 ? QStringLiteral("yes") : QStringLiteral("no");
}

// Expects the schedule without the service's "next", which would otherwise be printed as part of
// it and keep an empty schedule from being recognised.
QString scheduleText(const QJsonObject &schedule, const QJsonValue &next)
{
    if (schedule.isEmpty())
        return QStringLiteral("No upgrade schedule.\n");
    return QStringLiteral("Upgrade schedule: %1\nNext upgrade    : %2\n")
        .arg(QString::fromUtf8(QJsonDocument(schedule).toJson(QJsonDocument::Compact)),
             next.isString() ? next.toString() : QStringLiteral("none: the schedule has no moment ahead"));
}

} // namespace

CtlSession::CtlSession(const CtlCommandLine &commandLine, QString socketName, FILE *out, FILE *err)
    : m_commandLine(commandLine)
    , m_socketName(std::move(socketName))
    , m_out(out)
    , m_err(err)
{
}

void CtlSession::print(const QString &text)
{
    // Flushed at once, so that a reader at the other end of a pipe gets the text now and it keeps
    // its place before later messages on m_err.
    fputs(qUtf8Printable(text), m_out);
    fflush(m_out);
}

void CtlSession::printJson(const QJsonObject &object)
{
    // One document per line, so that a script reads each with one line read.
    print(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
}

// Gives true once the exchange worked, even if the reply carries an error; judging "err" is left
// to succeeded() or the caller. On false the message has been printed and *status is set; on true
// *status is left alone.
bool CtlSession::ask(const QString &cmd, const QJsonValue &params, QJsonObject *reply, int *status)
{
    QJsonObject request{{QStringLiteral("cmd"), cmd}};
    // An undefined value leaves "params" out of the request altogether, which is not the same as
    // sending an empty object.
    if (!params.isUndefined())
        request.insert(QStringLiteral("params"), params);
    YB2LocalClient::CallResult result = YB2LocalClient::call(m_socketName, request, reply, m_commandLine.timeoutMs);
    // A pass that upgrades sysrenew itself ends with the service running its new
    // program in place: for a moment nobody listens, or a connection closes
    // unanswered. The questions of a pass followed are only polls: ask again.
    for (int waited = 0; m_following && waited < RestartGraceMs
         && (result == YB2LocalClient::CallResult::NotConnected || result == YB2LocalClient::CallResult::BadReply);
         waited += PollMs) {
        // Only the pauses count towards the grace time; the time spent inside the calls comes on
        // top. A timeout is not repeated and ends the loop, as does an answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
        result = YB2LocalClient::call(m_socketName, request, reply, m_commandLine.timeoutMs);
    }
    switch (result) {
    case YB2LocalClient::CallResult::Answered:
    case YB2LocalClient::CallResult::Sent:
        return true;
    case YB2LocalClient::CallResult::NotConnected:
        fprintf(m_err, "sysrenewctl: cannot connect to %s: is sysrenew running?\n", qUtf8Printable(m_socketName));
        *status = ExitNoConnection;
        return false;
    case YB2LocalClient::CallResult::TimedOut:
        fprintf(m_err, "sysrenewctl: no reply from %s within %d s\n", qUtf8Printable(m_socketName),
                m_commandLine.timeoutMs / 1000);
        *status = ExitTimeout;
        return false;
    // Leaves the switch for the message below, so that the function has an ending after the switch
    // as well.
    case YB2LocalClient::CallResult::BadReply:
        break;
    }
    fprintf(m_err, "sysrenewctl: %s closed the connection without a usable reply\n", qUtf8Printable(m_socketName));
    *status = ExitBadReply;
    return false;
}

// Words an error number for the person at the terminal. The paths differ in the message only: the
// status is ExitCommandError for all of them, so a caller can return the result directly.
int CtlSession::refused(const QString &cmd, int err)
{
    QString why;
    switch (err) {
    case ErrUnknownCommand:
        why = QStringLiteral("the service has no command \"%1\"").arg(cmd);
        break;
    case ErrNoPackage:
        why = packageRefusal();
        break;
    case ErrMissingParameter:
        why = QStringLiteral("a required parameter is missing or empty");
        break;
    case ErrPermissionDenied:
        // Returns early because this message names the remedy, the group, in place of the error
        // number that the common line adds.
        fprintf(m_err, "sysrenewctl: permission denied: %s needs root or membership in group %s\n", qUtf8Printable(cmd),
                qUtf8Printable(ctlAdminGroup(m_commandLine)));
        return ExitCommandError;
    default:
        why = QStringLiteral("%1 failed").arg(cmd);
        break;
    }
    fprintf(m_err, "sysrenewctl: %s (err %d)\n", qUtf8Printable(why), err);
    return ExitCommandError;
}

// The service uses one error number for several situations, so the command typed decides what it
// means: for "unblock" it is a package that is not blocked, for "info" one that does not exist.
// value(0) gives an empty name when there is no argument, so commands without one may come here
// too.
QString CtlSession::packageRefusal() const
{
    const QString command = QLatin1String(m_commandLine.command->name);
    const QString package = m_commandLine.arguments.value(0);
    if (command == QLatin1String("info"))
        return QStringLiteral("no such package: %1").arg(package);
    if (command == QLatin1String("installed"))
        return CtlPackageState::describe(package);
    if (command == QLatin1String("unblock"))
        return QStringLiteral("%1 is not blocked").arg(package);
    return QStringLiteral("no such package, or it is not installed");
}

bool CtlSession::succeeded(const QString &cmd, const QJsonObject &reply, int *status)
{
    // A reply without "err" reads as 0.
    const int err = reply.value(QStringLiteral("err")).toInt(0);
    if (err == ErrNone)
        return true;
    // With --json the refused reply still goes to m_out, whole, so a script can read the error
    // there while the worded message goes to m_err.
    if (m_commandLine.json)
        printJson(reply);
    *status = refused(cmd, err);
    return false;
}

// The usual way to ask: the order matters, since succeeded() may look at the reply only after
// ask() has filled it. On failure *results is untouched and the message is out; a reply without
// "results" gives an empty object and still true.
bool CtlSession::results(const QString &cmd, const QJsonValue &params, QJsonObject *results, int *status)
{
    QJsonObject reply;
    if (!ask(cmd, params, &reply, status) || !succeeded(cmd, reply, status))
        return false;
    *results = reply.value(QStringLiteral("results")).toObject();
    return true;
}

// Collects the state from several answers. The schedule and the progress are asked before anything
// is printed, so a failure there leaves no half-written report. With --json, show() prints the
// answer about the local version alone, and the lines built from the others belong to the text
// form.
int CtlSession::status()
{
    int exit = ExitOk;
    QJsonObject schedule;
    if (!results(QLatin1String(Cmd::UpgradeScheduleLoad), QJsonValue(QJsonValue::Undefined), &schedule, &exit))
        return exit;
    const QJsonValue next = schedule.value(QStringLiteral("next"));
    QJsonObject progress;
    if (!results(QLatin1String(Cmd::UpgradeProgress), QJsonValue(QJsonValue::Undefined), &progress, &exit))
        return exit;
    const QJsonValue deferred = progress.value(QStringLiteral("deferred"));
    return show(Cmd::UpgradeLocalversion, QJsonValue(QJsonValue::Undefined), [this, next, deferred](const QJsonObject &local) {
        const QString version = local.value(QStringLiteral("version")).toString();
        // A missing time and an empty version are worded differently: "unknown" for the first,
        // "(not installed)" for the second.
        const QString upgraded = local.contains(QStringLiteral("upgradetime"))
            ? local.value(QStringLiteral("upgradetime")).toString()
            : QStringLiteral("unknown");
        print(QStringLiteral("System version : %1\n").arg(version.isEmpty() ? QStringLiteral("(not installed)") : version));
        print(QStringLiteral("Last upgrade   : %1\n").arg(upgraded));
        print(QStringLiteral("State          : %1\n")
                  .arg(local.value(QStringLiteral("busy")).toInt() == 1 ? QStringLiteral("upgrading")
                                                                        : QStringLiteral("idle")));
        print(QStringLiteral("Reboot needed  : %1\n").arg(yesNo(local.value(QStringLiteral("reboot")))));
        if (deferred.isString())
            print(QStringLiteral("Deferred       : %1\n").arg(deferred.toString()));
        if (next.isString())
            print(QStringLiteral("Next upgrade   : %1\n").arg(next.toString()));
        printLastPass();
    });
}

// Gives the first pass of a history answer, or an empty object. An error in the reply is passed
// over without a message and the exit status is dropped, because the last pass is only an addition
// to the status report. With an empty list at(0) is undefined and toObject() makes it an empty
// object.
QJsonObject CtlSession::firstPass(const QJsonObject &params)
{
    QJsonObject reply;
    int exit = ExitOk;
    if (!ask(QLatin1String(Cmd::UpgradeHistory), params, &reply, &exit) || reply.value(QStringLiteral("err")).toInt() != 0)
        return QJsonObject();
    return reply.value(QStringLiteral("results")).toObject().value(QStringLiteral("passes")).toArray().at(0).toObject();
}

// A service that has recorded no pass adds nothing.
void CtlSession::printLastPass()
{
    // Two questions: a list limited to 1 gives the id, then that id asks for the pass itself.
    // Should the second give nothing, the entry from the list is printed instead.
    const QJsonObject last = firstPass(QJsonObject{{QStringLiteral("limit"), 1}});
    if (last.isEmpty())
        return;
    const QJsonObject pass = firstPass(QJsonObject{{QStringLiteral("pass"), last.value(QStringLiteral("id"))}});
    print(CtlHistory::lastPassLines(pass.isEmpty() ? last : pass));
}

// With an argument the question is about the update description at that address; without one the
// service compares versions itself and the number in "update" selects the sentence.
int CtlSession::check()
{
    if (!m_commandLine.arguments.isEmpty())
        return checkUrl(m_commandLine.arguments.first());
    return show(Cmd::UpgradeLatestversion, QJsonValue(QJsonValue::Undefined), [this](const QJsonObject &answer) {
        const QString installed = answer.value(QStringLiteral("localversion")).toString();
        switch (answer.value(QStringLiteral("update")).toInt()) {
        case 1:
            print(QStringLiteral("A newer system version is available: %1 (installed: %2).\n")
                      .arg(answer.value(QStringLiteral("latestversion")).toString(), installed));
            break;
        case 2:
            print(QStringLiteral("An upgrade is running; check again when it has ended.\n"));
            break;
        case 3:
            print(QStringLiteral("Package upgrades are available; the system version %1 is current.\n").arg(installed));
            break;
        // Covers 0, a missing "update" and a number without a case of its own.
        default:
            print(QStringLiteral("The system is up to date (system version %1).\n").arg(installed));
            break;
        }
    });
}

// Does not use show(), because an answer without "err" can still carry an "error" member that has
// to turn into a failing exit status.
int CtlSession::checkUrl(const QString &url)
{
    int exit = ExitOk;
    QJsonObject answer;
    if (!results(QLatin1String(Cmd::UpgradeCheckupdate), QJsonObject{{QStringLiteral("url"), url}}, &answer, &exit))
        return exit;
    // Printed before the error is looked at, so a script gets the answer in both cases and tells
    // them apart by the exit status.
    if (m_commandLine.json)
        printJson(answer);
    // The service answers a description it could not read as "no update"; that
    // must not pass for "up to date".
    if (answer.contains(QStringLiteral("error"))) {
        fprintf(m_err, "sysrenewctl: cannot read the update description at %s: %s\n", qUtf8Printable(url),
                qUtf8Printable(answer.value(QStringLiteral("error")).toString()));
        return ExitCommandError;
    }
    if (m_commandLine.json)
        return ExitOk;
    QString installed = answer.value(QStringLiteral("version")).toString();
    if (installed.isEmpty())
        installed = QStringLiteral("none");
    const QString announced = answer.value(QStringLiteral("latestversion")).toString();
    if (answer.value(QStringLiteral("update")).toInt() == 1)
        print(QStringLiteral("The update description announces system version %1 (installed: %2).\n").arg(announced, installed));
    else
        print(QStringLiteral("The system is up to date: the update description announces %1, the version installed.\n")
                  .arg(announced));
    return ExitOk;
}

// Builds the command that reaches the same service again, for hints to the user. A given socket
// name goes before the directory, and the directory is named only when it differs from the
// default: with the socket "s1" the result is "sysrenewctl --socket s1 upgrade --follow".
QString CtlSession::followAgain() const
{
    QString command = QStringLiteral("sysrenewctl");
    if (!m_commandLine.socketName.isEmpty())
        command += QStringLiteral(" --socket ") + m_commandLine.socketName;
    else if (m_commandLine.etcDir != CtlCommandLine().etcDir)
        command += QStringLiteral(" --etcdir ") + m_commandLine.etcDir;
    return command + QStringLiteral(" upgrade --follow");
}

// First finds out whether a pass is running, then starts one if not, then either prints a hint or
// follows the pass. The time is taken before the request, so that the pass it starts cannot have
// begun earlier than that.
int CtlSession::upgrade()
{
    int exit = ExitOk;
    QJsonObject executing;
    if (!results(QLatin1String(Cmd::InstallerExecuting), QJsonValue(QJsonValue::Undefined), &executing, &exit))
        return exit;
    // A second request would be ignored by the engine; the one running is the
    // pass to follow.
    const bool running = executing.value(QStringLiteral("busy")).toInt() == 1;
    // Pass records carry whole seconds.
    QDateTime requested = QDateTime::currentDateTime();
    // Cuts off the milliseconds: asked at 10:00:05.700, a pass recorded at 10:00:05 would
    // otherwise seem older than the request and not be found.
    requested.setTime(QTime(requested.time().hour(), requested.time().minute(), requested.time().second()));
    QJsonObject reply;
    // A running pass skips the request and its check through the first condition. "force" is sent
    // only when given; without it the request has no parameters.
    if (!running
        && (!ask(QLatin1String(Cmd::UpgradeUpgrade),
                 m_commandLine.force ? QJsonValue(QJsonObject{{QStringLiteral("force"), 1}})
                                     : QJsonValue(QJsonValue::Undefined),
                 &reply, &exit)
            || !succeeded(QLatin1String(Cmd::UpgradeUpgrade), reply, &exit)))
        return exit;

    using Follow = CtlCommandLine::Follow;
    const bool terminal = ::isatty(fileno(m_out)) == 1;
    // Without an explicit choice, following needs both a terminal and text output; a script or a
    // pipe gets the short answer and returns at once. An explicit choice stands, whatever m_out
    // is.
    const Follow follow = m_commandLine.follow == Follow::Auto ? (terminal && !m_commandLine.json ? Follow::Yes : Follow::No)
                                                               : m_commandLine.follow;
    if (follow == Follow::No) {
        // "started" is 0 when a pass was already running, so a script can tell that its request
        // began nothing. Both cases exit with ExitOk.
        if (m_commandLine.json)
            print(QString::fromUtf8(
                      QJsonDocument(QJsonObject{{QStringLiteral("started"), running ? 0 : 1}}).toJson(QJsonDocument::Compact))
                  + QLatin1Char('\n'));
        else
            print(QStringLiteral("%1; follow with: %2\n")
                      .arg(running ? QStringLiteral("An upgrade pass is already running") : QStringLiteral("Upgrade started"),
                           followAgain()));
        return ExitOk;
    }
    if (running && !m_commandLine.json)
        print(QStringLiteral("An upgrade pass is already running; following it.\n"));
    // "this->" is needed because the local variable follow hides the method. Any choice but No
    // arrives here and waits for the end; only Yes shows progress.
    return this->follow(requested, running, follow == Follow::Yes);
}

// Asks for a rollback and waits for its end; unlike upgrade() it has no way to return early once
// the rollback has started.
int CtlSession::undo()
{
    int exit = ExitOk;
    // Taken before the request and cut to whole seconds for the same reason as in upgrade().
    QDateTime requested = QDateTime::currentDateTime();
    requested.setTime(QTime(requested.time().hour(), requested.time().minute(), requested.time().second()));
    QJsonObject reply;
    if (!ask(QLatin1String(Cmd::UpgradeRollback), QJsonValue(QJsonValue::Undefined), &reply, &exit))
        return exit;
    const int err = reply.value(QStringLiteral("err")).toInt();
    // These two errors are handled before succeeded(), whose general wording for ErrNoPackage
    // speaks of a package, though here no package was named.
    if (err == ErrNoPackage) {
        fprintf(m_err, "sysrenewctl: no finished upgrade pass left versions to put back\n");
        return ExitCommandError;
    }
    if (err == ErrScheduledBusy) {
        fprintf(m_err, "sysrenewctl: an upgrade pass is running; undo it once it has ended\n");
        return ExitCommandError;
    }
    if (!succeeded(QLatin1String(Cmd::UpgradeRollback), reply, &exit))
        return exit;
    // Not attached, since a running pass was refused above. Progress is shown only as text on a
    // terminal; otherwise the wait is silent and the result comes at the end.
    return follow(requested, false, ::isatty(fileno(m_out)) == 1 && !m_commandLine.json);
}

// Chooses the display and runs the follower to the end of the pass. attached tells it that the
// pass was running before the request; shown set to false means waiting without output. The
// follower's exit status becomes that of the command.
int CtlSession::follow(const QDateTime &requested, bool attached, bool shown)
{
    const bool terminal = ::isatty(fileno(m_out)) == 1;
    using Display = CtlPassFollower::Display;
    Display display = Display::Quiet;
    if (shown)
        display = m_commandLine.json ? Display::Json : terminal ? Display::Bar : Display::Lines;
    // Must be set before run(): the follower's questions come back through results() to ask(),
    // which repeats a failed connection only with this flag.
    m_following = true;
    // results() fits the contract of Ask: on false the message has been printed and the status
    // set, so the follower need not report it again.
    CtlPassFollower follower(
        [this](const char *cmd, const QJsonValue &params, QJsonObject *answer, int *status) {
            return results(QLatin1String(cmd), params, answer, status);
        },
        display, m_commandLine.json, followAgain(), m_out, m_err);
    return follower.run(requested, attached);
}

// Shows, sets or clears the stored schedule. Whatever the action, the schedule is read back from
// the service afterwards, so the output tells what is stored and not what was sent.
int CtlSession::schedule()
{
    int exit = ExitOk;
    const QString action = m_commandLine.arguments.value(0, QStringLiteral("show"));
    const bool set = action == QLatin1String("set");
    // The service would drop such a schedule and with it the one in force;
    // refused here, the stored schedule stays.
    if (set && !CtlScheduleCheck::next(m_commandLine.object, QDateTime::currentDateTime()).isValid()) {
        // The year named is the one after the current: during 2030 the message says the end of
        // 2031.
        fprintf(m_err, "sysrenewctl: that schedule has no future moment before the end of %d; nothing is sent and "
                       "the stored schedule stays (\"sysrenewctl schedule clear\" removes it)\n",
                QDate::currentDate().year() + 1);
        return ExitCommandError;
    }
    QJsonObject answer;
    // Everything but "show" saves; an action other than "set" sends an empty object, and that is
    // how the schedule is cleared.
    if (action != QLatin1String("show")) {
        const QJsonObject wanted = set ? m_commandLine.object : QJsonObject();
        if (!results(QLatin1String(Cmd::UpgradeScheduleSave), wanted, &answer, &exit))
            return exit;
    }
    QJsonObject stored;
    if (!results(QLatin1String(Cmd::UpgradeScheduleLoad), QJsonValue(QJsonValue::Undefined), &stored, &exit))
        return exit;
    // The JSON is printed while "next" is still inside. Taking it out afterwards lets isEmpty()
    // further down tell whether a schedule is stored, and keeps "next" out of the printed
    // schedule.
    if (m_commandLine.json)
        printJson(stored);
    // The service's own member beside the schedule's.
    const QJsonValue next = stored.take(QStringLiteral("next"));
    if (!m_commandLine.json)
        print(scheduleText(stored, next));
    // The service keeps only a schedule that will run: say so when it dropped it.
    if (set && stored.isEmpty()) {
        // Still needed after the check at the top: the service decides for itself and at a later
        // moment, so the last matching minute may have passed in between.
        fprintf(m_err, "sysrenewctl: that schedule has no future moment; nothing is stored\n");
        return ExitCommandError;
    }
    return ExitOk;
}

// Asks one question and prints the answer. render is called only for text output and only after
// success, and before this method returns, so it may use what the caller holds. On failure nothing
// is rendered and the status from results() is passed on.
int CtlSession::show(const char *cmd, const QJsonValue &params, const std::function<void(const QJsonObject &)> &render)
{
    int exit = ExitOk;
    QJsonObject answer;
    if (!results(QLatin1String(cmd), params, &answer, &exit))
        return exit;
    if (m_commandLine.json)
        printJson(answer);
    else
        render(answer);
    return ExitOk;
}

// Needs at least one argument, since first() must not be called on an empty list. The commands
// that use it therefore rely on the command line having been checked for a package name.
QJsonObject CtlSession::packageParams() const
{
    return QJsonObject{{QStringLiteral("package"), m_commandLine.arguments.first()}};
}

// Prints the entries of "strings" one to a line, in the order received; an entry that is not a
// string gives an empty line.
int CtlSession::info()
{
    return show(Cmd::InstallerDebinfo, packageParams(), [this](const QJsonObject &answer) {
        for (const QJsonValue &line : answer.value(QStringLiteral("strings")).toArray())
            print(line.toString() + QLatin1Char('\n'));
    });
}

// The printing function runs only for an installed package. Otherwise the error goes through
// refused() to packageRefusal(), which describes the state of the package.
int CtlSession::installed()
{
    return show(Cmd::InstallerInstalled, packageParams(), [this](const QJsonObject &answer) {
        print(QStringLiteral("%1 %2\n").arg(answer.value(QStringLiteral("package")).toString(),
                                            answer.value(QStringLiteral("version")).toString()));
    });
}

int CtlSession::cancel()
{
    // The answer is not used, so the sentence leaves open whether there was any work to drop.
    return show(Cmd::InstallerCancel, packageParams(), [this](const QJsonObject &) {
        const QString &name = m_commandLine.arguments.first();
        print(QStringLiteral("Queued work for %1, if there was any, is dropped.\n").arg(name));
    });
}

// An argument selects one pass by its id and leaves the limit out; without one the latest request
// form is a list with a limit. The id is converted with toLongLong(), which gives 0 for text that
// is not a number.
int CtlSession::history()
{
    QJsonObject params;
    if (!m_commandLine.arguments.isEmpty())
        params.insert(QStringLiteral("pass"), m_commandLine.arguments.first().toLongLong());
    else
        params.insert(QStringLiteral("limit"), m_commandLine.limitGiven ? m_commandLine.limit : DefaultHistoryLimit);
    return show(Cmd::UpgradeHistory, params, [this](const QJsonObject &answer) {
        const QJsonArray passes = answer.value(QStringLiteral("passes")).toArray();
        if (passes.isEmpty())
            print(QStringLiteral("No upgrade pass recorded.\n"));
        for (const QJsonValue &pass : passes) {
            print(CtlHistory::passLine(pass.toObject()));
            // A pass without "packages" gives an empty array and prints just its own line. The
            // texts of CtlHistory are printed as they are, with no line end added here.
            for (const QJsonValue &package : pass.toObject().value(QStringLiteral("packages")).toArray())
                print(CtlHistory::packageLine(package.toObject()));
        }
    });
}

// Sends any command as typed and shows the whole reply, "err" included. It uses ask() and not
// results(), which would unpack the reply and print a refused one a second time.
int CtlSession::call()
{
    int exit = ExitOk;
    QJsonObject reply;
    const QString &cmd = m_commandLine.arguments.first();
    // hasObject keeps a request without parameters apart from one with an empty object, which is
    // sent as such.
    if (!ask(cmd, m_commandLine.hasObject ? QJsonValue(m_commandLine.object) : QJsonValue(QJsonValue::Undefined), &reply,
             &exit))
        return exit;
    if (m_commandLine.json)
        printJson(reply);
    else
        print(QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Indented)));
    const int err = reply.value(QStringLiteral("err")).toInt(0);
    // The reply is already out; a refusal adds its worded message on m_err and sets the exit
    // status.
    return err == ErrNone ? ExitOk : refused(cmd, err);
}

int CtlSession::preview()
{
    int exit = ExitOk;
    QJsonObject answer;
    if (!results(QLatin1String(Cmd::UpgradePreview), QJsonValue(QJsonValue::Undefined), &answer, &exit))
        return exit;
    // One document on one line, for scripts that read a line at a time.
    print(m_commandLine.json ? QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)) + QLatin1Char('\n')
                             : CtlPreview::text(answer));
    return ExitOk;
}

int CtlSession::blocked()
{
    return show(Cmd::UpgradeBlocked, QJsonValue(QJsonValue::Undefined),
                [this](const QJsonObject &answer) { print(CtlBlockList::text(answer)); });
}

int CtlSession::unblock()
{
    // Reached with an error for a package that is not blocked, the sentence is not printed: show()
    // returns first, and packageRefusal() words the refusal.
    return show(Cmd::UpgradeUnblock, packageParams(), [this](const QJsonObject &) {
        print(QStringLiteral("%1 is no longer blocked: the next pass may upgrade it.\n")
                  .arg(m_commandLine.arguments.first()));
    });
}
