/*
 * Entry point of kvd: returns runKvd's exit status from main.
 */
#include "app/kvd/kvd.h"

int main(int argc, char** argv) {
    return doz2era::runKvd(argc, argv);
}
