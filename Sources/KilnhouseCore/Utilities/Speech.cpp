/*
 * Turns text into an audio file in two steps: espeak-ng reads the text and records a WAV in the
 * scratch folder, and the media converter makes the target from that. The job is passed to the
 * process so that both belong to the same piece of work.
 */
#include "KilnhouseCore/Utilities/Speech.h"

#include <system_error>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Media/MediaConverter.h"
#include "KilnhouseCore/Media/MediaProbe.h"

namespace KilnhouseCore::Speech {

void speak(std::string_view text, const std::filesystem::path& target, OutputFormat format,
           const ConversionContext& context) {
    if (text.size() > maxTextBytes)
        throw BakeError::document("Text for speech is limited to 512 KB.");
    const std::optional<std::filesystem::path> program = ProcessRunner::tool("espeak-ng");
    if (!program)
        throw BakeError::media("The text couldn't be spoken.");
    // The speech program writes WAV only; the media converter makes every format from it, AIFF too.
    const std::filesystem::path recording = context.scratch("speech.wav");
    ProcessRunner::RunOptions options;
    options.job = context.job;
    options.indeterminate = true;
    // Through standard input neither the text's length nor a leading dash can upset the command
    // line.
    options.stdinData = std::vector<std::uint8_t>(text.begin(), text.end());
    const ProcessRunner::RunResult result =
        ProcessRunner::run(*program, {"-w", recording.string(), "--stdin"}, options);
    std::error_code error;
    // A zero exit status isn't enough; the recording must also exist.
    if (result.status != 0 || !std::filesystem::is_regular_file(recording, error))
        throw BakeError::media("The text couldn't be spoken.");
    SourceInfo speech(recording);
    speech.family = FileFamily::audio;
    speech.hasAudio = true;
    // The duration is optional here: without a probe result the conversion still goes ahead.
    if (const auto probe = MediaProbe::probe(recording))
        speech.duration = probe->duration;
    MediaConverter::convert(speech, target, format, context);
    // With the error_code form, a recording that can't be removed doesn't fail a finished
    // conversion.
    std::filesystem::remove(recording, error);
}

} // namespace KilnhouseCore::Speech
