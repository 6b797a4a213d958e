// A deck like an office suite's template exported to PDF: its third page, narrated in the talk,
// draws its dotted bars as 1,600 images of 7 × 7 px, which the preview and the audience window
// draw at the same time (lib/real-decks.mjs). The engine picks its renderer as it does outside
// the tests, where its GPU paths on the software rasteriser took a web process past 900 MB here.
import { dottedBarsPdf } from "../../web/tests/pages/pdf-fixtures.mjs";
import { deckTest } from "./lib/real-decks.mjs";

deckTest("dotted-bars.pdf", { make: () => dottedBarsPdf(), env: { WEBKIT_DISABLE_DMABUF_RENDERER: "0" } });
