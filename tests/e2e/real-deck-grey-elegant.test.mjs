// Debian 12's LibreOffice Impress template "Grey Elegant", exported to PDF at test time
// (decks/office-deck.sh): its third page draws its dotted bars as some 1,600 pictures of 7 × 7 px.
// The talk narrates that page three times (turned back to it twice from the last page), each time
// drawn by the preview and the audience window at once, and the replay shows it three times
// (lib/real-decks.mjs). The engine picks its renderer as it does outside the tests, where on the
// software rasteriser such a page took the web process down.
import { deckTest } from "./lib/real-decks.mjs";

deckTest("grey-elegant.pdf", { fetch: "office-deck.sh", returns: 2, env: { WEBKIT_DISABLE_DMABUF_RENDERER: "0" } });
