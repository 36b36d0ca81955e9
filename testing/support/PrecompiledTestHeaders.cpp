// The object library that builds the shared precompiled test header needs a
// source of its own; the header comes in through the precompiled header.
