// beamerexample-conference-talk.pdf, a real deck of the list, drawn and read as poppler draws and reads it (lib/real-decks.mjs).
import { deckTest } from "./lib/real-decks.mjs";

deckTest("beamerexample-conference-talk.pdf");
