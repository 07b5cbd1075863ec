#pragma once

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kilnhouse/Shell/KilnSettings.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

namespace Kilnhouse {

// The one observable state of the application: the current batch, its options, its plan and its
// results, and the bridge from the surfaces to the engine. Main thread only. Inspection, planning,
// conversion and thumbnails run in the background; a result whose request was superseded (the
// revision counters moved on) is dropped. Every change signal fires only on a real change, except
// sourcesChanged, which fires on every write.
class KilnModel : public QObject {
    Q_OBJECT

  public:
    using Path = std::filesystem::path;
    using Format = KilnhouseCore::OutputFormat;
    // Runs a piece of background work somewhere other than the main thread.
    using BackgroundRunner = std::function<void(std::function<void()>)>;
    // What the open panel is asked to show.
    struct OpenPanelRequest {
        QString title = QStringLiteral("Choose files to bake");
        QString prompt = QStringLiteral("Bake Files");
        bool allowsMultipleFiles = true;
        bool allowsFolders = false;
    };
    // Shows the panel modally; the chosen URLs, or none when the user cancels.
    using OpenPanel = std::function<std::optional<QList<QUrl>>(const OpenPanelRequest&)>;

    explicit KilnModel(std::unique_ptr<KilnSettings> settings, QObject* parent = nullptr);
    ~KilnModel() override;

    KilnSettings& settings() const { return *settings_; }

    // --- Operations ---

    // Starts a new batch from the file URLs among these; ignored while working.
    void load(const QList<QUrl>& urls);
    // Paths as the command line gives them; relative ones are taken from the current folder.
    void load(const std::vector<Path>& paths);
    // Loads what the user picks in the open panel; ignored while working or without a panel.
    void chooseFiles();
    // The widget layer installs the real panel.
    void setOpenPanel(OpenPanel panel) { openPanel_ = std::move(panel); }
    // The default format and options from the settings; the surfaces call it after a reset.
    void applyDefaults();
    // Drops the shown results and plans the current options in the background.
    void refreshPlan();
    // Converts the ready batch; does nothing when it is not ready.
    void prepare();
    // Moves the last results to the Trash.
    void undoLastConversion();

    // Where background work runs: by default a new thread per task. Tests hold work back to decide the
    // order in which results arrive.
    void setBackgroundRunner(BackgroundRunner runner) { runner_ = std::move(runner); }

    // Called after every batch and after every applied plan result; never with arguments.
    std::function<void()> didFinish;
    std::function<void()> didPlan;

    // --- Stored state ---

    const std::vector<Path>& inputs() const { return inputs_; }
    const std::vector<KilnhouseCore::SourceInfo>& sources() const { return sources_; }
    const std::vector<Format>& routes() const { return routes_; }
    std::int64_t formatIndex() const { return formatIndex_; }
    std::int64_t maxSide() const { return maxSide_; }
    const std::string& prefix() const { return prefix_; }
    bool zip() const { return zip_; }
    double jpegQuality() const { return jpegQuality_; }
    std::int64_t pdfDPI() const { return pdfDPI_; }
    std::int64_t frameRate() const { return frameRate_; }
    const std::string& pageRange() const { return pageRange_; }
    bool combine() const { return combine_; }
    const std::vector<std::string>& plannedNames() const { return plannedNames_; }
    const std::vector<KilnhouseCore::PlannedOutput>& plannedOutputs() const { return plannedOutputs_; }
    const std::string& message() const { return message_; }
    const std::string& completionTitle() const { return completionTitle_; }
    bool working() const { return working_; }
    bool planning() const { return planning_; }
    bool inspecting() const { return inspecting_; }
    double progress() const { return progress_; }
    // A step of the batch that can't tell how far it has come is running (the office suite, say).
    bool indeterminate() const { return indeterminate_; }
    const std::vector<Path>& outputs() const { return outputs_; }
    const std::optional<Path>& outputFolder() const { return outputFolder_; }
    double lastDuration() const { return lastDuration_; }
    const std::optional<std::string>& lastFailure() const { return lastFailure_; }
    const std::optional<std::string>& planError() const { return planError_; }
    // Null when there is none.
    const QImage& previewImage() const { return previewImage_; }
    const std::string& sourceDetail() const { return sourceDetail_; }
    std::uint64_t revision() const { return revision_; }
    std::uint64_t loadRevision() const { return loadRevision_; }
    // The running batch's job while working; a surface cancels the batch through it.
    const std::shared_ptr<KilnhouseCore::BakeJob>& job() const { return job_; }
    bool userChoseFormat() const { return userChoseFormat_; }

    // What the surfaces change.
    void setFormatIndex(std::int64_t value);
    void setMaxSide(std::int64_t value);
    void setPrefix(std::string value);
    void setZip(bool value);
    void setJpegQuality(double value);
    void setPdfDPI(std::int64_t value);
    // Also stored in the settings when it changes.
    void setFrameRate(std::int64_t value);
    void setPageRange(std::string value);
    void setCombine(bool value);
    // The surfaces show "Cancelling…" here when they cancel the job.
    void setMessage(std::string value);

    // --- Derived values, computed on every read ---

    Format format() const { return Format::at(formatIndex_); }
    KilnhouseCore::BakeOptions options() const;
    // The family every source shares; none when there are no sources or they differ.
    std::optional<KilnhouseCore::FileFamily> family() const;
    // The first source's suggestions that every source can become.
    std::vector<Format> suggested() const;
    bool hasPages() const;
    bool canCombine() const;

    std::string actionTitle() const;
    // Why the selection offers no format; none when it offers some.
    std::optional<std::string> routeNote() const;
    std::string destinationDescription() const;
    bool hasPDF() const;
    bool rendersPages() const;
    bool canResize() const;
    bool picksFrameRate() const;
    std::int64_t frameCount() const;

  signals:
    void inputsChanged();
    void sourcesChanged();
    void routesChanged();
    void formatIndexChanged();
    void maxSideChanged();
    void prefixChanged();
    void zipChanged();
    void jpegQualityChanged();
    void pdfDPIChanged();
    void frameRateChanged();
    void pageRangeChanged();
    void combineChanged();
    void plannedNamesChanged();
    void plannedOutputsChanged();
    void messageChanged();
    void completionTitleChanged();
    void workingChanged();
    void planningChanged();
    void inspectingChanged();
    void progressChanged();
    void indeterminateChanged();
    void outputsChanged();
    void outputFolderChanged();
    void lastDurationChanged();
    void lastFailureChanged();
    void planErrorChanged();
    void previewImageChanged();
    void sourceDetailChanged();

  private:
    void loadPaths(std::vector<Path> inputs);
    void applyInspection(std::vector<KilnhouseCore::SourceInfo> sources);
    void chooseFormatForSelection();
    void setFormatAutomatically(Format format);
    std::string selectionSummary() const;
    void applyProgress(double fraction);
    void applyIndeterminate(bool value);
    void finishBatch(std::vector<Path> files, std::optional<Path> folder,
                     const KilnhouseCore::BakeOptions& options, double seconds);
    void failBatch(const std::string& sentence, bool cancelled, double seconds);
    void finishUndo(const std::vector<Path>& moved, const std::optional<std::string>& error);
    void runInBackground(std::function<void()> work) const;

    void setInputs(std::vector<Path> value);
    void setSources(std::vector<KilnhouseCore::SourceInfo> value);
    void setRoutes(std::vector<Format> value);
    void setPlannedNames(std::vector<std::string> value);
    void setPlannedOutputs(std::vector<KilnhouseCore::PlannedOutput> value);
    void setCompletionTitle(std::string value);
    void setWorking(bool value);
    void setPlanning(bool value);
    void setInspecting(bool value);
    void setProgress(double value);
    void setIndeterminate(bool value);
    void setOutputs(std::vector<Path> value);
    void setOutputFolder(std::optional<Path> value);
    void setLastDuration(double value);
    void setLastFailure(std::optional<std::string> value);
    void setPlanError(std::optional<std::string> value);
    void setPreviewImage(QImage value);
    void setSourceDetail(std::string value);

    std::unique_ptr<KilnSettings> settings_;
    BackgroundRunner runner_;
    // Work still running on its own thread; the model waits for it before it goes, so no task
    // outlives the libraries it uses when the application quits.
    struct Tasks;
    std::shared_ptr<Tasks> tasks_;
    OpenPanel openPanel_;

    std::vector<Path> inputs_;
    std::vector<KilnhouseCore::SourceInfo> sources_;
    std::vector<Format> routes_;
    std::int64_t formatIndex_ = 0;
    std::int64_t maxSide_ = 0;
    std::string prefix_;
    bool zip_ = false;
    double jpegQuality_ = 0.9;
    std::int64_t pdfDPI_ = 150;
    std::int64_t frameRate_ = 1;
    std::string pageRange_;
    bool combine_ = false;
    std::vector<std::string> plannedNames_;
    std::vector<KilnhouseCore::PlannedOutput> plannedOutputs_;
    std::string message_;
    std::string completionTitle_;
    bool working_ = false;
    bool planning_ = false;
    bool inspecting_ = false;
    double progress_ = 0;
    bool indeterminate_ = false;
    std::vector<Path> outputs_;
    std::optional<Path> outputFolder_;
    double lastDuration_ = 0;
    std::optional<std::string> lastFailure_;
    std::optional<std::string> planError_;
    QImage previewImage_;
    std::string sourceDetail_;
    std::uint64_t revision_ = 0;
    std::uint64_t loadRevision_ = 0;
    std::shared_ptr<KilnhouseCore::BakeJob> job_;
    bool userChoseFormat_ = false;
    bool applyingFormat_ = false;
};

} // namespace Kilnhouse
