// Test-only resource models, registered by a program's main only when the
// environment variable OLVU_TEST_MODELS is "1".
//
//   test.FakeNic.FakeNic            a list model read from config/TestNic.json
//                                   under the install root: an object whose
//                                   keys are the item ids and whose values are
//                                   the item's properties. The file is read at
//                                   every collection, so a test changes it
//                                   between timer passes.
//   test.FakeRegister.FakeRegister  answers isVethMode with False (the link is
//                                   not a virtual Ethernet link).
//
// config/ClassMap.ini of a test root names them for the models it wants faked.
#pragma once

class ClassRegistry;

// True when OLVU_TEST_MODELS asks for the test models.
bool testModelsWanted();

// Registers the test models (only when testModelsWanted()).
void registerTestModels(ClassRegistry& registry);
