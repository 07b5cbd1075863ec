/*
 * Carries a failure as an area and a finished sentence, built through one named factory per area,
 * so that callers can show errorDescription() as it stands and tell a cancelled batch from a real
 * error with isCancelled().
 */
#pragma once

#include <stdexcept>
#include <string>

namespace KilnhouseCore {

// The one failure whose sentence reaches the user. The kind only tells the area of the failure.
class BakeError : public std::exception {
  public:
    enum class Kind { invalid, image, archive, media, document, cancelled };

    static BakeError invalid(std::string sentence) { return {Kind::invalid, std::move(sentence)}; }
    static BakeError image(std::string sentence) { return {Kind::image, std::move(sentence)}; }
    static BakeError archive(std::string sentence) { return {Kind::archive, std::move(sentence)}; }
    static BakeError media(std::string sentence) { return {Kind::media, std::move(sentence)}; }
    static BakeError document(std::string sentence) { return {Kind::document, std::move(sentence)}; }
    // Takes no sentence, so a cancelled batch reads the same wherever the cancellation was
    // noticed.
    static BakeError cancelled() { return {Kind::cancelled, "Cancelled. No files were saved."}; }

    Kind kind() const { return kind_; }
    bool isCancelled() const { return kind_ == Kind::cancelled; }
    const std::string& errorDescription() const { return sentence_; }
    const char* what() const noexcept override { return sentence_.c_str(); }

  private:
    // Private, so new errors come from the factories above and kind and sentence are set together.
    BakeError(Kind kind, std::string sentence) : kind_(kind), sentence_(std::move(sentence)) {}
    Kind kind_;
    std::string sentence_;
};

} // namespace KilnhouseCore
