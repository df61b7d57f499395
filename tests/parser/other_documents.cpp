/*
 * Holds a fixed set of short non-resume documents and turns each into either a PDF page or DOCX
 * content. The texts are built once as lines carrying a size and a bold flag, and those two values
 * are what the converters work from. One converter places the lines down a page by their size,
 * while the other maps bold and size to a paragraph style and a leading bullet to a list item.
 * Both read the document without changing it, so one document can be passed to them in either
 * order.
 */
#include "other_documents.h"

namespace test_documents {

namespace {

// The size of 18 is above the limit of 16 in other_docx, so a bold line made here gets the style
// "Title".
OtherLine title(std::string text) {
    return {std::move(text), 18, true};
}
// Bold, but at 12.5 below the limit of 16, so other_docx gives it "Heading1". Raising the size to
// 16 or more would turn these headings into titles.
OtherLine heading(std::string text) {
    return {std::move(text), 12.5, true};
}
// Without bold, other_docx leaves the style empty whatever the size is.
OtherLine body(std::string text) {
    return {std::move(text), 10.5, false};
}

}  // namespace

// The list is built on the first call and lives until the process ends, so references to its
// documents stay valid between tests.
const std::vector<OtherDocument>& other_documents() {
    // Long sentences are split by hand into several body lines, because other_page draws each line
    // as one run and does not wrap it.
    static const std::vector<OtherDocument> documents = {
        {"invoice",
         {title("INVOICE"), body("Northwind Web Design Ltd"),
          body("accounts@northwind-design.co.uk | +44 20 7946 0958"), body("Invoice No. 2024-0117"),
          body("Invoice date: 12 March 2024"), heading("Bill To:"), body("Harbor Street Bakery"),
          body("42 Harbor Street, Portland, OR 97201"), body("Description Qty Unit price Amount"),
          body("Website redesign 1 2,400.00 2,400.00"),
          body("Hosting, March 2024 - February 2025 12 25.00 300.00"), body("Subtotal 2,700.00"),
          body("VAT 20% 540.00"), heading("Total due 3,240.00"),
          body("Payment terms: 30 days from the invoice date.")}},
        {"paper",
         {title("Sparse Attention for Long Document Retrieval"),
          body("Department of Computer Science, University of Leeds"), heading("Abstract"),
          body("We study sparse attention patterns for ranking long documents and show that"),
          body("a fixed window with global tokens matches dense attention at a third of the cost."),
          heading("1 Introduction"),
          body("Retrieval over long documents is limited by the quadratic cost of attention."),
          heading("2 Related Work"),
          body("Earlier models from 2019 to 2022 truncate documents to 512 tokens."),
          heading("3 Method"), body("Each document is split into passages of 128 tokens."),
          heading("4 Results"), body("On three benchmarks the model gains 2.1 points of nDCG."),
          heading("5 Conclusion"), body("Sparse attention makes long-document ranking practical."),
          heading("References"),
          body("[1] Attention is all you need. Advances in Neural Information Processing, 2017.")}},
        {"letter",
         {body("Riverside Housing Association"), body("14 Mill Lane, Leeds LS1 4AB"),
          body("3 May 2024"), body("Dear tenant,"),
          body("We are writing to let you know that the lifts in your building will be"),
          body("serviced between 13 and 17 May. We are sorry for any inconvenience this causes."),
          body("Please call us if you need help with shopping or appointments during that week."),
          body("Yours sincerely,"), body("The Customer Services Team")}},
        {"recipe",
         {title("Lemon Drizzle Cake"), body("Serves 8"), body("Prep time: 20 minutes"),
          body("Cooking time: 45 minutes"), heading("Ingredients"),
          body("• 225 g butter, softened"), body("• 225 g caster sugar"), body("• 4 eggs"),
          body("• 275 g self-raising flour"), body("• 2 lemons, zested and juiced"),
          heading("Method"), body("1. Heat the oven to 180 °C and line a loaf tin."),
          body("2. Beat the butter and sugar until pale, then add the eggs one at a time."),
          body("3. Fold in the flour and zest, and bake for 45 minutes."),
          body("4. Pour the lemon syrup over the warm cake.")}},
        {"minutes",
         {title("Minutes of the Residents' Committee Meeting"),
          body("Date: 4 June 2024, 7 pm, Community Hall"),
          body("Attendees: the chair, the treasurer, the secretary and six residents"),
          body("Apologies: two residents"), heading("Agenda"), body("1. Garden maintenance"),
          body("2. Budget for 2024 - 2025"), body("3. Any other business"), heading("Action items"),
          body("• The treasurer circulates the budget by 20 June."),
          body("• The secretary books the hall for the summer party."),
          body("Next meeting: 2 July 2024")}},
        {"manual",
         {title("KX-200 Coffee Grinder"), heading("User Manual"), heading("Contents"),
          body("Important safety instructions 2"), body("Using the grinder 4"),
          body("Cleaning and maintenance 6"), heading("Important Safety Instructions"),
          body("Warning: unplug the grinder before you clean it or change the burrs."),
          body("Keep the appliance away from water and out of the reach of children."),
          heading("Troubleshooting"), body("The motor stops: the bean hopper is not locked."),
          heading("Warranty"), body("Two years from the date of purchase."),
          body("Customer service: +49 30 1234567, service@kx-appliances.de")}},
    };
    return documents;
}

// GoogleTest finds this overload through the namespace of OtherDocument, so it must stay in
// test_documents.
void PrintTo(const OtherDocument& document, std::ostream* out) {
    *out << document.kind;
}

// Bullets stay in the text here, whereas other_docx takes them off. There is no page break: the
// lines of a document must fit on one page.
PdfPage other_page(const OtherDocument& document) {
    PdfPage page;
    double y = 72;
    for (const OtherLine& line : document.lines) {
        // The step comes before the line is placed and uses that line's own size, so a large line
        // gets more room above it. A title of 18 moves y from 72 to 99, and a body line of 10.5
        // after it lands at 114.75.
        y += line.size * 1.5;
        page.emplace_back(line.text, 60, y, line.size, line.bold);
    }
    return page;
}

// The size of a line is used for choosing its style and is not passed on to the paragraph.
DocxContent other_docx(const OtherDocument& document) {
    DocxContent content;
    for (const OtherLine& line : document.lines) {
        // rfind with position 0 tests just the start of the text, so a bullet further inside does
        // not count. Numbered lines such as "1. Garden maintenance" stay plain paragraphs.
        const bool list_item = line.text.rfind("• ", 0) == 0;
        // The bullet takes three bytes in UTF-8 and the space one, hence 4. "• 4 eggs" becomes "4
        // eggs", and the mark comes from the list numbering instead.
        const std::string text = list_item ? line.text.substr(4) : line.text;
        std::string style;
        // A letter without bold lines therefore gets no styled paragraph at all.
        if (line.bold) style = line.size >= 16 ? "Title" : "Heading1";
        content.body.emplace_back(DocxParagraph(text, style, false, list_item));
    }
    return content;
}

}  // namespace test_documents
