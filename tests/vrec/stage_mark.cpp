// The update tool with a mark: started as the packaged tool of a package for
// an update, it records the words it was started with in /tmp/stage2.words
// (one per line) and then runs as the plain tool (its applets unmarked). It also knows the word "-web", which it
// drops, so a relaunch for a word the installed tool does not know can end
// in a real update.
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/update.h"

int main(int argc, char **argv)
{
    FILE *f = (argc > 1 && strcmp(argv[1], "update") == 0) ? fopen("/tmp/stage2.words", "w") : nullptr;
    if (f) {
        for (int i = 0; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
        fclose(f);
    }
    std::vector<char *> words;
    for (int i = 0; i < argc; ++i)
        if (strcmp(argv[i], "-web") != 0) words.push_back(argv[i]);
    words.push_back(nullptr);
    return UPDATE_Main(static_cast<int>(words.size()) - 1, words.data());
}
