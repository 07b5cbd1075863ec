/*
 * Turns screenplay scripts into flat lists of elements and such lists into an HTML page, and
 * compares the results as a whole. Two readers are run, one for Fountain text and one for Final
 * Draft XML; both give elements of a kind, a text and a key, so one helper can spell the expected
 * list for either. The page writer takes the same elements, so what a reader keeps as written,
 * such as the small letters of "bob", is put in capitals only there. Failures of the Final Draft
 * reader are compared by the sentence of the error they raise.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KilnhouseCore/Documents/Screenplays.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

namespace ScreenplaysTestsFile {

using namespace KilnhouseCore;
using MoreDocuments::Element;
using Kind = Element::Kind;

namespace {

// Gives a braced list its type. The parentheses of the call also shield the commas inside the
// braces, which the preprocessor would otherwise take for separate arguments of EXPECT_EQ.
std::vector<Element> elements(std::initializer_list<Element> list) {
    return list;
}

// Runs the Final Draft reader for its error alone: the elements are dropped, and what comes back
// is the sentence carried by the BakeError.
std::string failure(std::string_view data) {
    return TestSupport::sentenceOf<BakeError>([&] { MoreDocuments::finalDraft(data); });
}

} // namespace

TEST(Fountain, TitlePageAndBody) {
    struct Case {
        const char* script;
        // The members of an element stand in the order kind, text, key. The key is filled for
        // title fields and is empty for the other kinds in these cases.
        std::vector<Element> expected;
    };
    // A heading counts only at the start or after an empty line, so "INT. HOUSE - DAY" right below
    // "Walks in." stays in that action. A name in capitals needs a line below it to be a
    // character: the last "BOB" has none and becomes action. A leading dot forces a heading and is
    // dropped, but "..." is action. "#12#" is cut from the heading as a pair, while a lone "#12"
    // stays. A title page ends in a page break even when no body follows.
    const Case cases[] = {
        {"Title: Big Fish\nAuthor: John\n\nINT. HOUSE - DAY\n",
         elements({{Kind::titleField, "Big Fish", "Title"},
                   {Kind::titleField, "John", "Author"},
                   {Kind::pageBreak, "", ""},
                   {Kind::scene, "INT. HOUSE - DAY", ""}})},
        // An empty value still makes the key current for the indented lines after it.
        {"Credit:\n   Written by\n   Someone\n",
         elements({{Kind::titleField, "Written by", "Credit"}, {Kind::titleField, "Someone", "Credit"},
                   {Kind::pageBreak, "", ""}})},
        {" Title: no\n", elements({{Kind::action, " Title: no", ""}})},
        {"1Title: no\n", elements({{Kind::action, "1Title: no", ""}})},
        {"Walks in.\nINT. HOUSE - DAY\n", elements({{Kind::action, "Walks in.\nINT. HOUSE - DAY", ""}})},
        {"\nint. house\n", elements({{Kind::scene, "int. house", ""}})},
        {"\n.OPENING\n\n...\n", elements({{Kind::scene, "OPENING", ""}, {Kind::action, "...", ""}})},
        {"EXT. PARK #12#\n\nEXT. PARK #12\n",
         elements({{Kind::scene, "EXT. PARK", ""}, {Kind::scene, "EXT. PARK #12", ""}})},
        {"\nCUT TO:\n\nCut to:\n\n", elements({{Kind::transition, "CUT TO:", ""}, {Kind::action, "Cut to:", ""}})},
        {"BOB (V.O.)\n(beat)\nINT. HOUSE\n\nBOB\n",
         elements({{Kind::character, "BOB (V.O.)", ""},
                   {Kind::parenthetical, "(beat)", ""},
                   {Kind::dialogue, "INT. HOUSE", ""},
                   {Kind::action, "BOB", ""}})},
        {"@McCLANE\nYippee.\n\nBRICK ^\nHi.\n",
         elements({{Kind::character, "McCLANE", ""},
                   {Kind::dialogue, "Yippee.", ""},
                   {Kind::character, "BRICK", ""},
                   {Kind::dialogue, "Hi.", ""}})},
        {"====\n= synopsis\n## Act One\n~la la\n> THE END <\n>FADE OUT.\n!quiet\n",
         elements({{Kind::pageBreak, "", ""},
                   {Kind::section, "Act One", ""},
                   {Kind::lyric, "la la", ""},
                   {Kind::centered, "THE END", ""},
                   {Kind::transition, "FADE OUT.", ""},
                   {Kind::action, "quiet", ""}})},
        {"One /* gone\nstill\ngone */two [[note\n]]three /* open\nrest\n",
         elements({{Kind::action, "One two three /* open\nrest", ""}})},
        {"Title: T\r\n\r\nA line.\r\nNext.\r\n",
         elements({{Kind::titleField, "T", "Title"}, {Kind::pageBreak, "", ""}, {Kind::action, "A line.\nNext.", ""}})},
        {"Title: runs to the end\nAuthor: A", elements({{Kind::titleField, "runs to the end", "Title"},
                                                       {Kind::titleField, "A", "Author"},
                                                       {Kind::pageBreak, "", ""}})},
    };
    // The script is printed on a mismatch, since the rows have no names and the loop goes on after
    // a failed one.
    for (const Case& c : cases)
        EXPECT_EQ(MoreDocuments::fountain(c.script), c.expected) << c.script;
}

TEST(Fountain, UnclosedOpeningsStayLinear) {
    // Every "/*" without a closing would rescan the rest of the text.
    std::string script;
    // Makes 200,000 lines of 8 characters, 1.6 MB. A search to the end from each opening would
    // read about 800 KB on average, some 160 billion steps in all, so the test would seem to hang
    // rather than fail.
    for (int i = 0; i < 200'000; ++i)
        script += "/* [[ x\n";
    const auto result = MoreDocuments::fountain(script);
    // No empty line parts the text and no opening is closed, so all lines stay together in one
    // action. The check is an assertion because the next line reads the first element.
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].kind, Kind::action);
}

TEST(FinalDraft, ParagraphsBecomeElements) {
    // Indented as the program writes it: the blanks between runs aren't text.
    const std::string fdx = R"(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<FinalDraft DocumentType="Script" Template="No" Version="5">
  <Content>
    <Paragraph Type="Scene Heading">
      <SceneProperties Length="1" Page="1" Title=""/>
      <Text>INT. </Text>
      <Text Style="Bold">HOUSE</Text>
    </Paragraph>
    <Paragraph Type="Action">
      <Text>She opens the </Text>
      <Text Style="Bold">door</Text>
      <Text>.</Text>
    </Paragraph>
    <Paragraph Type="Character"><Text>bob</Text></Paragraph>
    <Paragraph Type="Dialogue"><Text>Hi.</Text></Paragraph>
    <Paragraph Type="General"><Text>odd</Text></Paragraph>
    <Paragraph><Text>no type</Text></Paragraph>
    <Paragraph Type="Action"><Text>  </Text></Paragraph>
    <Paragraph Type="Shot">CLOSE ON</Paragraph>
  </Content>
  <TitlePage>
    <Content>
      <Paragraph Type="Action" Alignment="Center"><Text>THE FILM</Text></Paragraph>
    </Content>
  </TitlePage>
</FinalDraft>
)";
    // Runs within a paragraph are joined, so "INT. " and "HOUSE" make one heading. An unlisted
    // type such as "General", or none, falls back to action, and "Shot" becomes a scene. Text
    // standing directly in the paragraph is read too, while a paragraph of blanks leaves no
    // element. The title page comes last because the elements follow the order of the file, and
    // its centring isn't carried over.
    EXPECT_EQ(MoreDocuments::finalDraft(fdx), elements({{Kind::scene, "INT. HOUSE", ""},
                                                         {Kind::action, "She opens the door.", ""},
                                                         {Kind::character, "bob", ""},
                                                         {Kind::dialogue, "Hi.", ""},
                                                         {Kind::action, "odd", ""},
                                                         {Kind::action, "no type", ""},
                                                         {Kind::scene, "CLOSE ON", ""},
                                                         {Kind::action, "THE FILM", ""}}));
    // Two failures are kept apart. This file is well formed but holds nothing except a blank, so
    // it is reported as empty; the next one breaks off inside a run, and its "cut" must not come
    // back as a partial script.
    EXPECT_EQ(failure("<FinalDraft><Content><Paragraph Type=\"Action\"><Text> </Text></Paragraph></Content></FinalDraft>"),
              "This Final Draft file has no script text.");
    EXPECT_EQ(failure("<FinalDraft><Content><Paragraph Type=\"Action\"><Text>cut"),
              "This Final Draft file couldn't be read.");
}

TEST(ScreenplayPage, ElementsAndInlineFormatting) {
    // With no elements the page is just its frame, so the title's escaping and the fixed parts can
    // be checked alone.
    const std::string empty = MoreDocuments::screenplay({}, "A & <B>");
    const std::string opening = R"(<html><head><meta charset="utf-8"><title>)";
    ASSERT_TRUE(empty.starts_with(opening + "A &amp; &lt;B&gt;</title><style>\n"));
    // The frame, one character of title, the 338-byte style block and the end.
    EXPECT_EQ(MoreDocuments::screenplay({}, "X").size(), 41u + 1 + 338 + 14);
    // The end is "</body></html>", 14 characters, so the 338 bytes counted above run from
    // "</title>" up to the line end after "<body>". A change to the style block has to change that
    // number as well.
    EXPECT_TRUE(empty.ends_with("</style></head><body>\n</body></html>"));

    // One element of each kind, in the order of the expected lines. The key "TITLE" is in capitals
    // to show that the main title is found whatever its case; another key such as "Author" gives a
    // centred line.
    const std::string page = MoreDocuments::screenplay(
        elements({{Kind::titleField, "Fish", "TITLE"},
                  {Kind::titleField, "Me", "Author"},
                  {Kind::scene, "int. house", ""},
                  {Kind::action, "a ***b*** **c** *d* _e_ *f\ng", ""},
                  {Kind::character, "bob", ""},
                  {Kind::parenthetical, "(beat)", ""},
                  {Kind::dialogue, "Hi \"you\"", ""},
                  {Kind::transition, "cut to:", ""},
                  {Kind::centered, "END", ""},
                  {Kind::lyric, "la", ""},
                  {Kind::section, "Act", ""},
                  {Kind::pageBreak, "", ""}}),
        "**t**");
    // Cuts behind "<body>" and its line end, 7 characters, so the styles take no part in the
    // comparison. If the mark were missing, the position would wrap round to 6 and the comparison
    // would fail on the head.
    const std::string body = page.substr(page.find("<body>\n") + 7);
    // Three stars nest italics inside bold, and the star before "f" has no partner and stays as it
    // is. A line end within an element becomes a break. Scene, character and transition are put in
    // capitals here, while a lyric shares the dialogue class and differs by its italics.
    EXPECT_EQ(body, "<h1 class=\"title\">Fish</h1>\n"
                    "<p class=\"center\">Me</p>\n"
                    "<p class=\"scene\"><b>INT. HOUSE</b></p>\n"
                    "<p>a <b><i>b</i></b> <b>c</b> <i>d</i> <u>e</u> *f<br>g</p>\n"
                    "<p class=\"character\">BOB</p>\n"
                    "<p class=\"paren\">(beat)</p>\n"
                    "<p class=\"dialogue\">Hi &quot;you&quot;</p>\n"
                    "<p class=\"transition\">CUT TO:</p>\n"
                    "<p class=\"center\">END</p>\n"
                    "<p class=\"dialogue\"><i>la</i></p>\n"
                    "<h2>Act</h2>\n"
                    "<hr>\n"
                    "</body></html>");
    // The page title is escaped but not formatted: its stars stay, because markup inside a title
    // element would be shown as plain characters.
    EXPECT_NE(page.find("<title>**t**</title>"), std::string::npos);
}

} // namespace ScreenplaysTestsFile
