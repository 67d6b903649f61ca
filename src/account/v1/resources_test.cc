// Defines one global integer, which starts at zero because of its static storage.
int x;
