// Calls the consumer built into a shared object from the static libraries.
int consume();

int main() { return consume(); }
