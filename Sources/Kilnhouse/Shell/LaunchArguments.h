#pragma once

#include <QString>
#include <QStringList>

// What the command line asks for, read before the application connects to a display: `--help` and
// `--version` answer in the terminal, an option Calyxa doesn't know is refused rather than taken for a file.
namespace Kilnhouse::LaunchArguments {

enum class Action { run, help, version, refuse };

struct Reading {
    Action action = Action::run;
    QString refusal; // the sentence for `refuse`
};

// `arguments` as the process got them, the program first. Qt's own options (such as "-platform") pass.
Reading read(const QStringList& arguments);

// One of the developer self-checks, named exactly.
bool isCheck(const QString& argument);

QString helpText();
QString versionText();

} // namespace Kilnhouse::LaunchArguments
