/*
 * Entry point of kvd2bmp: returns runKvdToBmp's exit status from main.
 */
#include "app/kvd2bmp/kvd2bmp.h"

int main(int argc, char** argv) {
    return doz2era::runKvdToBmp(argc, argv);
}
