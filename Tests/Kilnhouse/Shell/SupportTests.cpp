/*
 * Checks how a problem report is worded and where it goes. The subject, body and mail link are
 * tested as plain functions, mostly by taking the link apart again and comparing. reportProblem
 * then runs with handlers that record instead of acting: it offers the link to the first one, and
 * that one's answer decides whether the matter ends there or the report is copied and an alert
 * shown.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QSettings>
#include <QUrlQuery>
#include <optional>
#include <vector>

#include "AppTestSupport.h"
#include "Kilnhouse/Shell/Support.h"
#include "TestSupport.h"

namespace SupportTestsFile {

namespace Support = Kilnhouse::Support;
using TestSupport::ScopedVariable;
using TestSupport::TemporaryFolder;

namespace {

// Full decoding turns percent sequences back into characters, so the result can be compared with
// the text that went in.
QString queryValue(const QUrl& url, const QString& key) {
    return QUrlQuery(url).queryItemValue(key, QUrl::FullyDecoded);
}

TEST(SupportMail, SubjectNamesTheVersionEvenWhenItIsEmpty) {
    EXPECT_EQ(Support::subject(QStringLiteral("0.1.0")), QStringLiteral("Calyxa 0.1.0: a problem"));
    // An empty version leaves its blank before the colon; the subject isn't reworded for it.
    EXPECT_EQ(Support::subject(QString()), QStringLiteral("Calyxa : a problem"));
}

TEST(SupportMail, TheReportSurvivesTheMailLinkWhole) {
    // Characters that a mail link's query would otherwise split or change.
    const std::string report = "Events:\n  a & b = c + d #1 ?x %20 100%\n\u00e9t\u00e9\n";
    const QString body = Support::body(report);
    EXPECT_TRUE(body.startsWith(
        QStringLiteral("What happened?\n\n\nWhat were you converting, and to which format?\n\n\n"
                       "---- Details for support (no file contents) ----\n")));
    EXPECT_TRUE(body.endsWith(QString::fromStdString(report)));

    const QUrl url = Support::mailURL(QStringLiteral("help@example.org"), Support::subject("2.0"), body);
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(url.scheme(), QStringLiteral("mailto"));
    EXPECT_EQ(url.path(), QStringLiteral("help@example.org"));
    // An unescaped "&" in the report would show up here as a third item.
    EXPECT_EQ(QUrlQuery(url).queryItems().size(), 2);
    EXPECT_EQ(queryValue(url, "subject"), QStringLiteral("Calyxa 2.0: a problem"));
    // The report's own "%20" must come back as those three characters and not as a blank, so its
    // percent sign has to be encoded as well.
    EXPECT_EQ(queryValue(url, "body"), body);
    // A bare "+" would read as a blank in some mail programs.
    EXPECT_FALSE(url.toEncoded().contains('+'));
}

TEST(SupportMail, WithoutAnAddressTheUserFillsItIn) {
    const QUrl url = Support::mailURL(QString(), Support::subject("1"), Support::body("r\n"));
    ASSERT_TRUE(url.isValid());
    // With no address nothing stands between "mailto:" and the query, and the link is still valid.
    EXPECT_TRUE(url.toEncoded().startsWith("mailto:?subject="));
}

TEST(SupportMail, TheAddressComesFromTheSettings) {
    TemporaryFolder folder;
    QSettings store(QString::fromStdString((folder / "Calyxa.conf").string()), QSettings::IniFormat);
    EXPECT_EQ(Support::address(store), QString());
    store.setValue(Support::addressKey, QStringLiteral(" help@example.org "));
    // Blanks around the stored address are trimmed; inside a link they would become part of it.
    EXPECT_EQ(Support::address(store), QStringLiteral("help@example.org"));
}

class SupportReport : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { AppTestSupport::ensureApplication(); }

    TemporaryFolder folder;
    // Points the state folder into the temporary one, so the user's own is left out of the test.
    // It needs folder to be declared first.
    ScopedVariable stateHome{"XDG_STATE_HOME", (folder / "state").string()};
    std::vector<QUrl> opened;
    // Optional, to tell a copy of an empty text from no copy at all.
    std::optional<QString> copied;
    std::vector<Support::Alert> alerts;

    Support::Handlers handlers(bool mailProgram) {
        // In order: open a link, copy a text, show an alert. The first returns mailProgram, as a
        // desktop would say whether something took the link. All three point to the fixture and
        // must not outlive it.
        return {[this, mailProgram](const QUrl& url) {
                    opened.push_back(url);
                    return mailProgram;
                },
                [this](const QString& text) { copied = text; },
                [this](const Support::Alert& alert) { alerts.push_back(alert); }};
    }
};

TEST_F(SupportReport, AMailProgramGetsTheWholeMessage) {
    Support::reportProblem(QStringLiteral("help@example.org"), handlers(true));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(queryValue(opened[0], "subject"), Support::subject(Support::version()));
    EXPECT_TRUE(queryValue(opened[0], "body").contains(QStringLiteral("---- Details for support")));
    // Once the link was taken, the clipboard is left as the user had it.
    EXPECT_FALSE(copied);
    EXPECT_TRUE(alerts.empty());
}

TEST_F(SupportReport, WithoutAMailProgramTheReportIsCopiedAndTheAddressNamedTwice) {
    Support::reportProblem(QStringLiteral("help@example.org"), handlers(false));
    ASSERT_TRUE(copied);
    // The report alone: the questions are for the mail.
    EXPECT_FALSE(copied->contains(QStringLiteral("What happened?")));
    // Needed beside the check above, which an empty text would pass too.
    EXPECT_FALSE(copied->isEmpty());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, QStringLiteral("Email help@example.org"));
    EXPECT_EQ(
        alerts[0].informativeText,
        QStringLiteral("No mail app is set up on this computer. The support details are copied: paste them "
                       "into an email to help@example.org with a few words about what happened."));
}

TEST_F(SupportReport, TheClipboardHoldsTheReport) {
    Support::Handlers desktop = Support::desktopHandlers();
    // Goes to the real clipboard of the application object, which the suite's setup has made.
    desktop.copy(QStringLiteral("report text"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("report text"));
}

} // namespace

} // namespace SupportTestsFile
