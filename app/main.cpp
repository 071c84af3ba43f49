#include <cstdio>

// The desktop shell is not built yet: the program only reports its version.
int main() {
    std::printf("Orvan %s\n", ORVAN_VERSION);
    return 0;
}
