// Placeholder entry until the application run exists.
int main() { return 0; }
