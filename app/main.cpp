// Entry of the gateway executable: options, backend choice, then start-up.
int main() { return 0; }
