// The bundle writer of the bundle tests and the scratch directories of the
// home tests, built into this test program as well: plans are made from
// bundles and targets of the same shapes.
#include "bundle/support/bundle_fixture.cpp"
#include "home/support/scratch.cpp"
