// Records of Apple's platforms read as trees: photo edit lists and provisioning profiles (property
// lists) and crash reports (JSON).

#include <openssl/bio.h>
#include <openssl/cms.h>

#include <memory>

#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/PropertyLists.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "Platform/PropertyList.h"

namespace KilnhouseCore::MoreRecords {
namespace {

namespace Plist = Platform::PropertyList;

// The number of certificates when the top dictionary's "DeveloperCertificates" is an array holding
// only data values; none otherwise.
class CertificateCounter final : public Plist::Sink {
  public:
    // An empty array gives 0, which differs from none: none means that no such array was seen or
    // that something other than data stood directly in it.
    std::optional<std::size_t> count() const { return found_ && allData_ ? std::optional(count_) : std::nullopt; }

    void beginArray() override {
        // Depth 1 is inside the top container, and a key is remembered there alone, so a nested
        // array of the same name isn't taken. After the first match, found_ keeps a later
        // duplicate from adding to the count.
        if (depth_ == 1 && key_ == "DeveloperCertificates" && !found_) {
            found_ = inside_ = true;
            allData_ = true;
        } else {
            element();
        }
        ++depth_;
    }
    void beginDictionary() override {
        // Tested before the depth grows: at depth 2 the container itself is an element of the
        // certificate array, while what it holds lies deeper and is ignored.
        element();
        ++depth_;
    }
    void key(std::string_view key) override {
        if (depth_ == 1)
            key_ = key;
    }
    void end() override {
        // Back at depth 1 the certificate array has closed. Leaving a container nested in it
        // returns to depth 2, so inside_ stays set.
        if (--depth_ == 1)
            inside_ = false;
    }
    void string(std::string_view) override { element(); }
    void data(std::string_view) override {
        if (inside_ && depth_ == 2)
            ++count_;
        else
            element();
    }
    void date(double) override { element(); }
    void boolean(bool) override { element(); }
    void integer(Plist::Integer) override { element(); }
    void real(double) override { element(); }
    void other() override { element(); }

  private:
    // Anything but data directly inside the certificate array disqualifies it.
    void element() {
        if (inside_ && depth_ == 2)
            allData_ = false;
    }

    // Containers open at the moment: 0 outside the top one, 1 in the top dictionary, 2 directly in
    // one of its arrays or dictionaries.
    std::size_t depth_ = 0;
    std::string key_;
    bool found_ = false;
    bool inside_ = false;
    bool allData_ = false;
    std::size_t count_ = 0;
};

struct BIOFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CMSFree {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};

// The signed content of a DER CMS container, unverified; none when it doesn't parse or is too large.
std::optional<std::string> signedContent(Bytes bytes) {
    // BIO_new_mem_buf takes its length as an int and reads a negative one as a request to measure
    // a C string, so a size that doesn't fit must not reach the cast.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
        return std::nullopt;
    const std::unique_ptr<BIO, BIOFree> in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!in)
        return std::nullopt;
    const std::unique_ptr<CMS_ContentInfo, CMSFree> cms(d2i_CMS_bio(in.get(), nullptr));
    if (!cms)
        return std::nullopt;
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    // A detached signature parses but carries no content, which shows as a null pointer here.
    if (!content || !*content)
        return std::nullopt;
    const int length = ASN1_STRING_length(*content);
    if (length < 0 || static_cast<std::size_t>(length) > maxProfileContent)
        return std::nullopt;
    // The octet string belongs to the CMS structure and is freed with it on return, so its bytes
    // are copied out by length, zero bytes included.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)), static_cast<std::size_t>(length));
}

// One whole JSON document; none when it isn't one.
std::optional<DataValue> document(std::string_view text) {
    try {
        return JSONText(text).parse();
    } catch (const JSONText::Failure&) {
        return std::nullopt;
    }
}

} // namespace

DataValue photoEdits(Bytes bytes, std::string_view name) {
    try {
        return PropertyList::read(bytes, name);
    } catch (const BakeError&) {
        throw BakeError::document(std::string(name) + " isn't a valid AAE file.");
    }
}

DataValue provisioningProfile(Bytes bytes, std::string_view name) {
    const std::string failure = std::string(name) + " isn't a readable provisioning profile.";
    const std::optional<std::string> content = signedContent(bytes);
    if (!content)
        throw BakeError::document(failure);
    CertificateCounter counter;
    DataValue value;
    try {
        // Two passes over the same bytes: this one just counts certificates, and the read below
        // builds the tree that is returned. Either can throw, and both kinds of failure end in one
        // message.
        Plist::parse(*content, counter, {.maxBytes = maxProfileContent});
        value = PropertyList::read({reinterpret_cast<const std::uint8_t*>(content->data()), content->size()}, name);
    } catch (const Platform::Failure&) {
        throw BakeError::document(failure);
    } catch (const BakeError&) {
        throw BakeError::document(failure);
    }
    if (value.kind() != DataValue::Kind::object)
        return value;
    DataValue::Object members;
    for (const DataValue::Member& member : value.members()) {
        if (member.first == "DER-Encoded-Profile")
            continue;
        // Three data values become the text "3 certificate(s)" in place of their bytes. Without a
        // count the member is copied as it stands.
        if (member.first == "DeveloperCertificates" && counter.count())
            members.emplace_back(member.first, DataValue::string(std::to_string(*counter.count()) + " certificate(s)"));
        else
            members.push_back(member);
    }
    return DataValue::object(std::move(members));
}

DataValue crashReport(std::string_view text, std::string_view name) {
    const std::string failure = std::string(name) + " isn't a readable crash report.";
    std::size_t split = std::string_view::npos;
    // The header ends at the first line feed not preceded by a carriage return: in "a\r\nb\nc" the
    // header is "a\r\nb" and the report "c". Text whose breaks are all CRLF has no split and is
    // read as a single document.
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        if (at == 0 || text[at - 1] != '\r') {
            split = at;
            break;
        }
    if (split == std::string_view::npos) {
        if (auto whole = document(text))
            return std::move(*whole);
        throw BakeError::document(failure);
    }
    auto header = document(text.substr(0, split));
    if (!header)
        throw BakeError::document(failure);
    auto report = document(text.substr(split + 1));
    if (!report)
        throw BakeError::document(failure);
    DataValue::Object pair;
    pair.emplace_back(DataValue::Key("header"), std::move(*header));
    pair.emplace_back(DataValue::Key("report"), std::move(*report));
    return DataValue::object(std::move(pair));
}

} // namespace KilnhouseCore::MoreRecords
