#include "KilnhouseCore/Utilities/Certificate.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "Platform/Base64.h"
#include "Platform/CivilDates.h"
#include "Platform/FileSystem.h"
#include "Platform/HexDigits.h"
#include "Platform/NewFile.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::Certificate {
namespace {

using F = OutputFormat;
using Kind = Property::Value::Kind;

constexpr std::string_view beginMarker = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view endMarker = "-----END CERTIFICATE-----";
constexpr std::string_view keySentence = "This file holds a private key. Calyxa doesn't convert keys.";
constexpr double opensslSeconds = 20;

const fs::path& openssl() {
    static const fs::path program = "/usr/bin/openssl";
    return program;
}

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ref = std::unique_ptr<X509, X509Free>;

// The certificate when the bytes are exactly one X.509 certificate and nothing more.
X509Ref parsed(std::string_view bytes) {
    const auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* read = start;
    X509Ref certificate(d2i_X509(nullptr, &read, static_cast<long>(bytes.size())));
    if (!certificate || read != start + bytes.size())
        return nullptr;
    return certificate;
}

// Whether DER bytes hold a private key or a PKCS#12 store, which may carry keys.
bool isKeyMaterial(std::string_view bytes) {
    const auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
    const long size = static_cast<long>(bytes.size());
    const unsigned char* read = start;
    if (EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &read, size)) {
        EVP_PKEY_free(key);
        return true;
    }
    read = start;
    if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &read, size)) {
        PKCS8_PRIV_KEY_INFO_free(info);
        return true;
    }
    read = start;
    if (X509_SIG* encrypted = d2i_X509_SIG(nullptr, &read, size)) {
        X509_SIG_free(encrypted);
        return true;
    }
    read = start;
    if (PKCS12* store = d2i_PKCS12(nullptr, &read, size)) {
        PKCS12_free(store);
        return true;
    }
    return false;
}

std::string headText(const fs::path& path) {
    const std::vector<std::uint8_t> head = SourceInspector::header(path, 64);
    return Platform::lossyUTF8({reinterpret_cast<const char*>(head.data()), head.size()});
}

// Blocks whose Base64 doesn't decode, or that aren't a certificate, are skipped.
std::vector<std::string> pemBlocks(std::string_view text) {
    std::vector<std::string> certificates;
    std::size_t at = text.find(beginMarker);
    while (at != std::string_view::npos) {
        const std::size_t start = at + beginMarker.size();
        const std::size_t next = text.find(beginMarker, start);
        const std::string_view piece =
            text.substr(start, next == std::string_view::npos ? next : next - start);
        at = next;
        const std::size_t end = piece.find(endMarker);
        if (end == std::string_view::npos)
            continue;
        std::optional<std::string> bytes = Platform::fromLenientBase64(piece.substr(0, end));
        if (bytes && parsed(*bytes))
            certificates.push_back(std::move(*bytes));
    }
    return certificates;
}

std::vector<std::string> pkcs7(const fs::path& path, std::string_view text) {
    const std::string name = path.filename().string();
    ProcessRunner::RunOptions options;
    options.timeout = opensslSeconds;
    options.outputLimit = 8388608;
    const std::string form = text.find("-----BEGIN") != std::string_view::npos ? "PEM" : "DER";
    const ProcessRunner::RunResult result = ProcessRunner::run(
        openssl(), {"pkcs7", "-in", path.string(), "-inform", form, "-print_certs"}, options);
    const std::string printed =
        Platform::lossyUTF8({reinterpret_cast<const char*>(result.output.data()), result.output.size()});
    std::vector<std::string> certificates;
    if (result.status == 0 && printed.find(beginMarker) != std::string::npos)
        certificates = pemBlocks(printed);
    if (certificates.empty())
        throw BakeError::document(name + " has no readable certificates.");
    return certificates;
}

// --- summary ---

std::string hexColonBytes(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            out += ':';
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out += Platform::upperHexDigits[byte >> 4];
        out += Platform::upperHexDigits[byte & 15];
    }
    return out;
}

Property text(std::string label, std::string value) {
    return {std::move(label), {Kind::text, std::move(value)}};
}
Property number(std::string label, std::int64_t value) {
    return {std::move(label), {Kind::number, std::to_string(value)}};
}
Property bytes(std::string label, std::string value) {
    return {std::move(label), {Kind::bytes, std::move(value)}};
}

std::string objectName(const ASN1_OBJECT* object, bool shortName) {
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef)
        return shortName ? OBJ_nid2sn(nid) : OBJ_nid2ln(nid);
    char buffer[128];
    OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    return buffer;
}

std::string asn1Text(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return {};
    std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return Platform::lossyUTF8(out);
}

Property nameProperty(std::string label, const X509_NAME* name) {
    Property property{std::move(label), {Kind::list}};
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        property.value.items.push_back(text(objectName(X509_NAME_ENTRY_get_object(entry), true),
                                            asn1Text(X509_NAME_ENTRY_get_data(entry))));
    }
    return property;
}

std::optional<std::string> nameEntry(const X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return std::nullopt;
    std::string value = asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (value.empty())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> seconds(const ASN1_TIME* time) {
    std::tm parts{};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return std::nullopt;
    return static_cast<std::int64_t>(timegm(&parts));
}

Property dateProperty(std::string label, const ASN1_TIME* time) {
    const auto when = seconds(time);
    if (!when)
        return {std::move(label), {}};
    Property property{std::move(label), {Kind::date}};
    property.value.seconds = *when;
    return property;
}

// What the extension's printer writes, on one line.
std::string extensionText(X509_EXTENSION* extension) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || X509V3_EXT_print(bio.get(), extension, 0, 0) != 1)
        return hexColonBytes(
            {reinterpret_cast<const char*>(ASN1_STRING_get0_data(X509_EXTENSION_get_data(extension))),
             static_cast<std::size_t>(ASN1_STRING_length(X509_EXTENSION_get_data(extension)))});
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    std::string out;
    for (const char c : std::string_view(data, static_cast<std::size_t>(std::max(0L, length)))) {
        if (c == '\n' || c == '\r') {
            if (!out.empty() && !out.ends_with("; "))
                out += "; ";
        } else if (c != ' ' || (!out.empty() && !out.ends_with(' '))) {
            out += c;
        }
    }
    while (out.ends_with("; ") || out.ends_with(' '))
        out.pop_back();
    return Platform::lossyUTF8(out);
}

std::string digest(const std::string& der, const EVP_MD* type) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), value, &length, type, nullptr) != 1)
        return {};
    return {reinterpret_cast<const char*>(value), length};
}

std::vector<Property> properties(X509* certificate, const std::string& der) {
    std::vector<Property> list;
    list.push_back(nameProperty("Subject Name", X509_get_subject_name(certificate)));
    list.push_back(nameProperty("Issuer Name", X509_get_issuer_name(certificate)));
    list.push_back(number("Version", X509_get_version(certificate) + 1));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    // The DER integer's content bytes, sign octet included, as the certificate carries them.
    if (unsigned char* encoded = nullptr; serial) {
        const int length = i2d_ASN1_INTEGER(serial, &encoded);
        if (length > 2) {
            std::string_view all(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
            std::size_t header = 2;
            if (static_cast<unsigned char>(all[1]) & 0x80)
                header += static_cast<unsigned char>(all[1]) & 0x7F;
            list.push_back(bytes("Serial Number", std::string(all.substr(std::min(header, all.size())))));
        }
        OPENSSL_free(encoded);
    }
    const X509_ALGOR* signature = nullptr;
    X509_get0_signature(nullptr, &signature, certificate);
    if (signature) {
        const ASN1_OBJECT* object = nullptr;
        X509_ALGOR_get0(&object, nullptr, nullptr, signature);
        list.push_back(text("Signature Algorithm", objectName(object, false)));
    }
    list.push_back(dateProperty("Not Valid Before", X509_get0_notBefore(certificate)));
    list.push_back(dateProperty("Not Valid After", X509_get0_notAfter(certificate)));
    if (X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate)) {
        ASN1_OBJECT* algorithm = nullptr;
        const unsigned char* keyBytes = nullptr;
        int keyLength = 0;
        if (X509_PUBKEY_get0_param(&algorithm, &keyBytes, &keyLength, nullptr, key) == 1) {
            list.push_back(text("Public Key Algorithm", objectName(algorithm, false)));
            list.push_back(bytes("Public Key Data", std::string(reinterpret_cast<const char*>(keyBytes),
                                                                static_cast<std::size_t>(keyLength))));
        }
        if (const EVP_PKEY* publicKey = X509_get0_pubkey(certificate))
            list.push_back(number("Public Key Size", EVP_PKEY_get_bits(publicKey)));
    }
    for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
        X509_EXTENSION* extension = X509_get_ext(certificate, i);
        list.push_back(
            text(objectName(X509_EXTENSION_get_object(extension), false), extensionText(extension)));
    }
    list.push_back(bytes("SHA-256 Fingerprint", digest(der, EVP_sha256())));
    list.push_back(bytes("SHA-1 Fingerprint", digest(der, EVP_sha1())));
    return list;
}

std::string subjectSummary(X509* certificate) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    for (const int nid :
         {NID_commonName, NID_organizationName, NID_organizationalUnitName, NID_pkcs9_emailAddress})
        if (auto value = nameEntry(subject, nid))
            return *value;
    return "Certificate";
}

void writeOutput(const fs::path& target, std::string_view bytes) {
    Platform::writeNewFile(target, bytes);
}

} // namespace

std::string describe(const Property::Value& value) {
    switch (value.kind) {
    case Kind::absent:
        return {};
    case Kind::text:
    case Kind::number:
        return value.text;
    case Kind::date:
        return Platform::strftimeUTCText(value.seconds);
    case Kind::bytes:
        if (value.text.size() > 64)
            return "<" + std::to_string(value.text.size()) + " bytes>";
        return hexColonBytes(value.text);
    case Kind::list: {
        std::string out;
        for (std::size_t i = 0; i < value.items.size(); ++i) {
            if (i > 0)
                out += ", ";
            const Property& item = value.items[i];
            if (item.label)
                out += *item.label + "=";
            out += describe(item.value);
        }
        return out;
    }
    }
    return {};
}

bool isRequest(const fs::path& path) {
    if (Platform::asciiLowercased(path.extension().string()) == ".csr")
        return true;
    return headText(path).find("BEGIN CERTIFICATE REQUEST") != std::string::npos;
}

void request(const fs::path& path, const fs::path& target, OutputFormat format) {
    const std::string form = headText(path).find("-----BEGIN") != std::string::npos ? "PEM" : "DER";
    std::vector<std::string> arguments = {"req", "-in", path.string(), "-inform", form};
    if (format == F::txt)
        arguments.insert(arguments.end(), {"-noout", "-text"});
    else if (format == F::der)
        arguments.insert(arguments.end(), {"-outform", "DER"});
    else if (format == F::pem)
        arguments.insert(arguments.end(), {"-outform", "PEM"});
    else
        throw BakeError::document(std::string(format.title()) + " isn't a certificate format.");
    ProcessRunner::RunOptions options;
    options.timeout = opensslSeconds;
    options.outputLimit = 4194304;
    const ProcessRunner::RunResult result = ProcessRunner::run(openssl(), arguments, options);
    if (result.status != 0 || result.output.empty())
        throw BakeError::document(path.filename().string() + " isn't a readable certificate request.");
    writeOutput(target, {reinterpret_cast<const char*>(result.output.data()), result.output.size()});
}

std::vector<std::string> der(const fs::path& path, std::string_view bytes) {
    const std::string name = path.filename().string();
    if (bytes.size() > maxCertificateBytes)
        throw BakeError::document(name + " is too large for a certificate.");
    const std::string text = Platform::lossyUTF8(bytes);
    if (text.find("PRIVATE KEY") != std::string::npos)
        throw BakeError::document(std::string(keySentence));
    const std::string ext = Platform::asciiLowercased(path.extension().string());
    if (ext == ".p7b" || ext == ".p7c" || ext == ".spc" ||
        text.find("-----BEGIN PKCS7-----") != std::string::npos)
        return pkcs7(path, text);
    if (text.find(beginMarker) != std::string::npos) {
        std::vector<std::string> certificates = pemBlocks(text);
        if (certificates.empty())
            throw BakeError::document(name + " has no readable certificate.");
        return certificates;
    }
    if (bytes.empty() || static_cast<unsigned char>(bytes.front()) != 0x30)
        throw BakeError::document(name + " isn't a certificate.");
    // Keys and key stores are DER sequences too: only a whole X.509 certificate passes.
    if (parsed(bytes))
        return {std::string(bytes)};
    if (isKeyMaterial(bytes))
        throw BakeError::document(std::string(keySentence));
    throw BakeError::document(name + " isn't a certificate.");
}

std::vector<std::string> der(const fs::path& path) {
    std::error_code error;
    if (const auto size = fs::file_size(path, error); !error && size > maxCertificateBytes)
        throw BakeError::document(path.filename().string() + " is too large for a certificate.");
    const std::optional<std::string> bytes = Platform::regularFileBytes(path, maxCertificateBytes);
    if (!bytes)
        throw fs::filesystem_error("couldn't read the file", path, std::make_error_code(std::errc::io_error));
    return der(path, *bytes);
}

std::string pem(const std::vector<std::string>& certificates) {
    std::string out;
    for (const std::string& certificate : certificates) {
        const std::string base64 = Platform::base64(certificate);
        out += "-----BEGIN CERTIFICATE-----\n";
        for (std::size_t at = 0; at < base64.size(); at += 64) {
            if (at > 0)
                out += '\n';
            out += base64.substr(at, 64);
        }
        out += "\n-----END CERTIFICATE-----\n";
    }
    return out;
}

std::string summary(const std::vector<std::string>& certificates) {
    std::string out;
    for (const std::string& der : certificates) {
        const X509Ref certificate = parsed(der);
        if (!certificate)
            throw BakeError::document("A certificate couldn't be read.");
        std::vector<Property> list = properties(certificate.get(), der);
        std::stable_sort(list.begin(), list.end(), [](const Property& a, const Property& b) {
            return Platform::composed(a.label.value_or("")) < Platform::composed(b.label.value_or(""));
        });
        out += "Certificate: " + subjectSummary(certificate.get());
        for (const Property& property : list)
            if (property.label)
                out += "\n  " + *property.label + ": " + describe(property.value);
        out += "\n\n";
    }
    return out;
}

void convert(const SourceInfo& source, const fs::path& target, OutputFormat format) {
    if (isRequest(source.url)) {
        request(source.url, target, format);
        return;
    }
    const std::vector<std::string> certificates = der(source.url);
    switch (format) {
    case F::txt:
        writeOutput(target, summary(certificates));
        return;
    case F::pem:
        writeOutput(target, pem(certificates));
        return;
    case F::der:
        writeOutput(target, certificates.front());
        return;
    default:
        throw BakeError::document(std::string(format.title()) + " isn't a certificate format.");
    }
}

} // namespace KilnhouseCore::Certificate
