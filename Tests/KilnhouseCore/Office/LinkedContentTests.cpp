/*
 * Exercises the two LinkedContent functions that the code calls on RTF text: withoutLinks, which
 * empties field instructions and linked objects' data, and isRTF, which judges bytes by how they
 * begin. Inputs sit in tables beside the whole expected output, so a change outside the emptied
 * part fails a case just as a missed link does. The groups and the shown result of a field
 * survive; only the text of the instruction goes.
 */
#include <gtest/gtest.h>

#include <string>

#include "KilnhouseCore/Office/LinkedContent.h"

namespace LinkedContentTestsFile {

using namespace KilnhouseCore;

TEST(LinkedContent, FieldsThatLoadFromElsewhereLoseTheirInstructions) {
    struct Case {
        const char* name;
        std::string rtf;
        std::string expected;
    };
    const std::string open = R"({\rtf1 )";
    const Case cases[] = {
        {"a picture by path", R"({\field{\*\fldinst INCLUDEPICTURE "/s/x.png" \\d}{\fldrslt R}})",
         R"({\field{\*\fldinst }{\fldrslt R}})"},
        {"a picture by address, lower case", R"({\field{\*\fldinst includepicture "file:///s/x.png"}{\fldrslt }})",
         R"({\field{\*\fldinst }{\fldrslt }})"},
        {"text from another file", R"({\field{\fldinst INCLUDETEXT "/s/t.txt"}{\fldrslt }})",
         R"({\field{\fldinst }{\fldrslt }})"},
        {"the name split over groups", R"({\field{\*\fldinst {\b IN}{CLUDE}PICTURE "/s/x.png"}{\fldrslt }})",
         R"({\field{\*\fldinst }{\fldrslt }})"},
        {"the name spelt with escapes", R"({\field{\*\fldinst \'49NCLUDE\u80?ICTURE "/s/x.png"}{\fldrslt }})",
         R"({\field{\*\fldinst }{\fldrslt }})"},
        {"a braced path", R"({\field{\*\fldinst LINK Excel "/s/\{a\}.xls"}{\fldrslt }})",
         R"({\field{\*\fldinst }{\fldrslt }})"},
        {"unknown field types go too", R"({\field{\*\fldinst DDEAUTO x y}{\fldrslt }})",
         R"({\field{\*\fldinst }{\fldrslt }})"},
        {"page numbers and links stay", R"({\field{\*\fldinst PAGE}{\fldrslt 1}}{\field{\*\fldinst HYPERLINK "https://x"}{\fldrslt x}})",
         R"({\field{\*\fldinst PAGE}{\fldrslt 1}}{\field{\*\fldinst HYPERLINK "https://x"}{\fldrslt x}})"},
        {"binary data can't hide a brace", "{\\field{\\*\\fldinst INCLUDEPICTURE {\\bin3 }}}\"/s\"}}{\\fldrslt }}",
         "{\\field{\\*\\fldinst }{\\fldrslt }}"},
        {"a linked object's data", R"({\object\objlink{\*\objclass Paint}{\*\objdata 0105}{\result R}})",
         R"({\object\objlink{\*\objclass Paint}{\*\objdata }{\result R}})"},
        {"an embedded object's data stays", R"({\object\objemb{\*\objdata 0105}{\result R}}{\*\objdata 01})",
         R"({\object\objemb{\*\objdata 0105}{\result R}}{\*\objdata 01})"},
    };
    // Input and expected text get the same wrapper, so each fragment is read inside a document
    // group.
    for (const auto& c : cases)
        EXPECT_EQ(LinkedContent::withoutLinks(open + c.rtf + "}"), open + c.expected + "}")
            << c.name;
    // An instruction cut off by the end of the file loses the rest.
    EXPECT_EQ(LinkedContent::withoutLinks(R"({\rtf1 {\field{\*\fldinst INCLUDEPICTURE "/s/x.png")"),
              R"({\rtf1 {\field{\*\fldinst )");
}

TEST(LinkedContent, RTFIsKnownByItsContent) {
    // White space before the brace is allowed and no version digit is needed, but one letter short
    // of {\rtf is refused.
    for (const auto& [bytes, expected] : std::initializer_list<std::pair<std::string, bool>>{
             {"{\\rtf1 x}", true}, {" \r\n{\\rtf", true}, {"PK\3\4", false}, {"", false}, {"{\\rt", false}})
        EXPECT_EQ(LinkedContent::isRTF(bytes), expected) << bytes;
}

} // namespace LinkedContentTestsFile
