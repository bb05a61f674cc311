// SPDX-License-Identifier: Apache-2.0
// The processor table and the lookups on it.
//
// Each row names one processor: its number, class, define name, three names
// (full, short, bare), the COFF processor type that its object files carry,
// its page and bank counts and its default linker script. Rows 1 and 2 are
// the pseudo processors "eeprom8" and "generic"; the rows of the extended
// classes (8 to 10) come last. Types are not unique: a low-power variant
// shares the type and the bare name of its base part, so a lookup by type
// finds the base part and a lookup by name finds the variant. Numbers follow
// table order except in a few runs, so lookups by number scan the table.
#include "kvprocessor.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <unordered_map>

#include "kvdiag.h"

// Stores the chosen processor number and its class into `state`. The pair is taken as given:
// nothing here checks that `processor_class` is the class the table gives `processor`.
// kv_processor_class gives that class, so a caller that wants the two to agree should take both
// from the same row.
void kv_processor_select(kv_processor_state_record& state, std::int32_t processor, std::int32_t processor_class) {
  state.processor_class = processor_class;
  state.processor = processor;
}

// clang-format off
const kv_processor_info kv_processor_table[KV_PROCESSOR_COUNT] = {
    {1, CLASS_EEPROM8, "__EEPROM8", {"eeprom8", "eeprom8", "eeprom8"}, 0, 0, 0, nullptr},
    {2, CLASS_GENERIC, "__GEN", {"generic", "gen", "unknown"}, 0, 0, 0, nullptr},
    {3, CLASS_CORE12, "__KA100", {"kvka100", "ka100", "ka100"}, 0x3001, 1, 1, "ka100.kvs"},
    {4, CLASS_CORE12, "__KA107", {"kvka107", "ka107", "ka107"}, 0x3002, 2, 1, "ka107.kvs"},
    {5, CLASS_CORE12, "__KA114", {"kvka114", "ka114", "ka114"}, 0x3003, 4, 1, "ka114.kvs"},
    {6, CLASS_CORE12, "__KA118", {"kvka118", "ka118", "ka118"}, 0x3004, 1, 2, "ka118.kvs"},
    {7, CLASS_CORE12, "__KA125", {"kvka125", "ka125", "ka125"}, 0x3005, 2, 2, "ka125.kvs"},
    {8, CLASS_CORE12, "__KA132", {"kvka132", "ka132", "ka132"}, 0x3006, 4, 2, "ka132.kvs"},
    {9, CLASS_CORE12, "__KA136", {"kvka136", "ka136", "ka136"}, 0x3007, 1, 4, "ka136.kvs"},
    {10, CLASS_CORE12, "__KA143", {"kvka143", "ka143", "ka143"}, 0x3008, 2, 4, "ka143.kvs"},
    {11, CLASS_CORE12, "__KA150", {"kvka150", "ka150", "ka150"}, 0x3009, 4, 4, "ka150.kvs"},
    {12, CLASS_CORE12, "__KA154", {"kvka154", "ka154", "ka154"}, 0x300a, 1, 1, "ka154.kvs"},
    {13, CLASS_CORE12, "__KA161", {"kvka161", "ka161", "ka161"}, 0x300b, 2, 1, "ka161.kvs"},
    {14, CLASS_CORE12, "__KA161L", {"kvka161l", "ka161l", "ka161"}, 0x300b, 4, 1, "ka161l.kvs"},
    {15, CLASS_CORE12, "__KA172", {"kvka172", "ka172", "ka172"}, 0x300c, 1, 2, "ka172.kvs"},
    {16, CLASS_CORE12, "__KA179", {"kvka179", "ka179", "ka179"}, 0x300d, 2, 2, "ka179.kvs"},
    {17, CLASS_CORE12, "__KA186", {"kvka186", "ka186", "ka186"}, 0x300e, 4, 2, "ka186.kvs"},
    {18, CLASS_CORE12, "__KA190", {"kvka190", "ka190", "ka190"}, 0x300f, 1, 4, "ka190.kvs"},
    {19, CLASS_CORE12, "__KA197", {"kvka197", "ka197", "ka197"}, 0x3010, 2, 4, "ka197.kvs"},
    {20, CLASS_CORE12, "__KA204", {"kvka204", "ka204", "ka204"}, 0x3011, 4, 4, "ka204.kvs"},
    {21, CLASS_CORE12, "__KA208", {"kvka208", "ka208", "ka208"}, 0x3012, 1, 1, "ka208.kvs"},
    {22, CLASS_CORE12, "__KA215", {"kvka215", "ka215", "ka215"}, 0x3013, 2, 1, "ka215.kvs"},
    {23, CLASS_CORE12, "__KA222", {"kvka222", "ka222", "ka222"}, 0x3014, 4, 1, "ka222.kvs"},
    {24, CLASS_CORE12, "__KA226", {"kvka226", "ka226", "ka226"}, 0x3015, 1, 2, "ka226.kvs"},
    {25, CLASS_CORE12, "__KA233", {"kvka233", "ka233", "ka233"}, 0x3016, 2, 2, "ka233.kvs"},
    {26, CLASS_CORE12, "__KA240", {"kvka240", "ka240", "ka240"}, 0x3017, 4, 2, "ka240.kvs"},
    {28, CLASS_CORE12, "__KA244", {"kvka244", "ka244", "ka244"}, 0x3018, 1, 4, "ka244.kvs"},
    {27, CLASS_CORE12, "__KA251", {"kvka251", "ka251", "ka251"}, 0x3019, 2, 4, "ka251.kvs"},
    {29, CLASS_CORE12, "__KA258", {"kvka258", "ka258", "ka258"}, 0x301a, 4, 4, "ka258.kvs"},
    {30, CLASS_CORE12, "__KA262", {"kvka262", "ka262", "ka262"}, 0x301b, 1, 1, "ka262.kvs"},
    {31, CLASS_CORE12, "__KA269", {"kvka269", "ka269", "ka269"}, 0x301c, 2, 1, "ka269.kvs"},
    {32, CLASS_CORE12, "__KA276", {"kvka276", "ka276", "ka276"}, 0x301d, 4, 1, "ka276.kvs"},
    {33, CLASS_CORE12, "__KA280", {"kvka280", "ka280", "ka280"}, 0x301e, 1, 2, "ka280.kvs"},
    {34, CLASS_CORE12, "__KA280L", {"kvka280l", "ka280l", "ka280"}, 0x301e, 2, 2, "ka280l.kvs"},
    {35, CLASS_CORE12, "__KA294", {"kvka294", "ka294", "ka294"}, 0x301f, 4, 2, "ka294.kvs"},
    {36, CLASS_CORE12, "__KA298", {"kvka298", "ka298", "ka298"}, 0x3020, 1, 4, "ka298.kvs"},
    {37, CLASS_CORE12, "__KA305", {"kvka305", "ka305", "ka305"}, 0x3021, 2, 4, "ka305.kvs"},
    {38, CLASS_CORE12, "__KA312", {"kvka312", "ka312", "ka312"}, 0x3022, 4, 4, "ka312.kvs"},
    {39, CLASS_CORE12, "__KA316", {"kvka316", "ka316", "ka316"}, 0x3023, 1, 1, "ka316.kvs"},
    {40, CLASS_CORE12, "__KA323", {"kvka323", "ka323", "ka323"}, 0x3024, 2, 1, "ka323.kvs"},
    {41, CLASS_CORE12, "__KA330", {"kvka330", "ka330", "ka330"}, 0x3025, 4, 1, "ka330.kvs"},
    {42, CLASS_CORE12, "__KA334", {"kvka334", "ka334", "ka334"}, 0x3026, 1, 2, "ka334.kvs"},
    {43, CLASS_CORE12, "__KA341", {"kvka341", "ka341", "ka341"}, 0x3027, 2, 2, "ka341.kvs"},
    {44, CLASS_CORE12, "__KA348", {"kvka348", "ka348", "ka348"}, 0x3028, 4, 2, "ka348.kvs"},
    {45, CLASS_CORE12_B, "__KB150", {"kvkb150", "kb150", "kb150"}, 0x4001, 1, 1, "kb150.kvs"},
    {46, CLASS_CORE12_B, "__KB160", {"kvkb160", "kb160", "kb160"}, 0x4002, 2, 2, "kb160.kvs"},
    {47, CLASS_CORE12_B, "__KB170", {"kvkb170", "kb170", "kb170"}, 0x4003, 2, 4, "kb170.kvs"},
    {48, CLASS_CORE14, "__KC200", {"kvkc200", "kc200", "kc200"}, 0x5001, 1, 2, "kc200.kvs"},
    {49, CLASS_CORE14, "__KC206", {"kvkc206", "kc206", "kc206"}, 0x5002, 2, 2, "kc206.kvs"},
    {50, CLASS_CORE14, "__KC212", {"kvkc212", "kc212", "kc212"}, 0x5003, 4, 4, "kc212.kvs"},
    {51, CLASS_CORE14, "__KC218", {"kvkc218", "kc218", "kc218"}, 0x3027, 1, 4, "kc218.kvs"},
    {52, CLASS_CORE14, "__KC220", {"kvkc220", "kc220", "kc220"}, 0x5004, 2, 2, "kc220.kvs"},
    {53, CLASS_CORE14, "__KC226", {"kvkc226", "kc226", "kc226"}, 0x5005, 4, 2, "kc226.kvs"},
    {54, CLASS_CORE14, "__KC232", {"kvkc232", "kc232", "kc232"}, 0x5006, 1, 4, "kc232.kvs"},
    {55, CLASS_CORE14, "__KC238", {"kvkc238", "kc238", "kc238"}, 0x5007, 2, 4, "kc238.kvs"},
    {56, CLASS_CORE14, "__KC240", {"kvkc240", "kc240", "kc240"}, 0x5008, 4, 2, "kc240.kvs"},
    {57, CLASS_CORE14, "__KC246", {"kvkc246", "kc246", "kc246"}, 0x5009, 1, 2, "kc246.kvs"},
    {58, CLASS_CORE14, "__KC252", {"kvkc252", "kc252", "kc252"}, 0x500a, 2, 4, "kc252.kvs"},
    {59, CLASS_CORE14, "__KC258", {"kvkc258", "kc258", "kc258"}, 0x500b, 4, 4, "kc258.kvs"},
    {60, CLASS_CORE14, "__KC260", {"kvkc260", "kc260", "kc260"}, 0x500c, 1, 2, "kc260.kvs"},
    {61, CLASS_CORE14, "__KC266", {"kvkc266", "kc266", "kc266"}, 0x500d, 2, 2, "kc266.kvs"},
    {62, CLASS_CORE14, "__KC272", {"kvkc272", "kc272", "kc272"}, 0x500e, 4, 4, "kc272.kvs"},
    {63, CLASS_CORE14, "__KC278", {"kvkc278", "kc278", "kc278"}, 0x500f, 1, 4, "kc278.kvs"},
    {64, CLASS_CORE14, "__KC280", {"kvkc280", "kc280", "kc280"}, 0x5010, 2, 2, "kc280.kvs"},
    {65, CLASS_CORE14, "__KC286", {"kvkc286", "kc286", "kc286"}, 0x5011, 4, 2, "kc286.kvs"},
    {66, CLASS_CORE14, "__KC292", {"kvkc292", "kc292", "kc292"}, 0x5012, 1, 4, "kc292.kvs"},
    {67, CLASS_CORE14, "__KC298", {"kvkc298", "kc298", "kc298"}, 0x5013, 2, 4, "kc298.kvs"},
    {68, CLASS_CORE14, "__KC300", {"kvkc300", "kc300", "kc300"}, 0x5014, 4, 2, "kc300.kvs"},
    {69, CLASS_CORE14, "__KC300L", {"kvkc300l", "kc300l", "kc300"}, 0x5014, 1, 2, "kc300l.kvs"},
    {70, CLASS_CORE14, "__KC312", {"kvkc312", "kc312", "kc312"}, 0x5015, 2, 4, "kc312.kvs"},
    {71, CLASS_CORE14, "__KC318", {"kvkc318", "kc318", "kc318"}, 0x5016, 4, 4, "kc318.kvs"},
    {72, CLASS_CORE14, "__KC320", {"kvkc320", "kc320", "kc320"}, 0x5017, 1, 2, "kc320.kvs"},
    {73, CLASS_CORE14, "__KC326", {"kvkc326", "kc326", "kc326"}, 0x5018, 2, 2, "kc326.kvs"},
    {74, CLASS_CORE14, "__KC332", {"kvkc332", "kc332", "kc332"}, 0x5019, 4, 4, "kc332.kvs"},
    {75, CLASS_CORE14, "__KC338", {"kvkc338", "kc338", "kc338"}, 0x501a, 1, 4, "kc338.kvs"},
    {76, CLASS_CORE14, "__KC340", {"kvkc340", "kc340", "kc340"}, 0x501b, 2, 2, "kc340.kvs"},
    {77, CLASS_CORE14, "__KC346", {"kvkc346", "kc346", "kc346"}, 0x501c, 4, 2, "kc346.kvs"},
    {78, CLASS_CORE14, "__KC352", {"kvkc352", "kc352", "kc352"}, 0x501d, 1, 4, "kc352.kvs"},
    {79, CLASS_CORE14, "__KC358", {"kvkc358", "kc358", "kc358"}, 0x501e, 2, 4, "kc358.kvs"},
    {80, CLASS_CORE14, "__KC360", {"kvkc360", "kc360", "kc360"}, 0x501f, 4, 2, "kc360.kvs"},
    {81, CLASS_CORE14, "__KC366", {"kvkc366", "kc366", "kc366"}, 0x5020, 1, 2, "kc366.kvs"},
    {82, CLASS_CORE14, "__KC372", {"kvkc372", "kc372", "kc372"}, 0x5021, 2, 4, "kc372.kvs"},
    {83, CLASS_CORE14, "__KC378", {"kvkc378", "kc378", "kc378"}, 0x5022, 4, 4, "kc378.kvs"},
    {84, CLASS_CORE14, "__KC380", {"kvkc380", "kc380", "kc380"}, 0x5023, 1, 2, "kc380.kvs"},
    {85, CLASS_CORE14, "__KC386", {"kvkc386", "kc386", "kc386"}, 0x5024, 2, 2, "kc386.kvs"},
    {86, CLASS_CORE14, "__KC392", {"kvkc392", "kc392", "kc392"}, 0x5025, 4, 4, "kc392.kvs"},
    {87, CLASS_CORE14, "__KC398", {"kvkc398", "kc398", "kc398"}, 0x5026, 1, 4, "kc398.kvs"},
    {88, CLASS_CORE14, "__KC400", {"kvkc400", "kc400", "kc400"}, 0x5027, 2, 2, "kc400.kvs"},
    {89, CLASS_CORE14, "__KC406", {"kvkc406", "kc406", "kc406"}, 0x5028, 4, 2, "kc406.kvs"},
    {90, CLASS_CORE14, "__KC412", {"kvkc412", "kc412", "kc412"}, 0x5029, 1, 4, "kc412.kvs"},
    {91, CLASS_CORE14, "__KC418", {"kvkc418", "kc418", "kc418"}, 0x502a, 2, 4, "kc418.kvs"},
    {92, CLASS_CORE14, "__KC420", {"kvkc420", "kc420", "kc420"}, 0x502b, 4, 2, "kc420.kvs"},
    {93, CLASS_CORE14, "__KC426", {"kvkc426", "kc426", "kc426"}, 0x502c, 1, 2, "kc426.kvs"},
    {94, CLASS_CORE14, "__KC432", {"kvkc432", "kc432", "kc432"}, 0x502d, 2, 4, "kc432.kvs"},
    {95, CLASS_CORE14, "__KC438", {"kvkc438", "kc438", "kc438"}, 0x502e, 4, 4, "kc438.kvs"},
    {96, CLASS_CORE14, "__KC440", {"kvkc440", "kc440", "kc440"}, 0x502f, 1, 2, "kc440.kvs"},
    {97, CLASS_CORE14, "__KC446", {"kvkc446", "kc446", "kc446"}, 0x5030, 2, 2, "kc446.kvs"},
    {98, CLASS_CORE14, "__KC452", {"kvkc452", "kc452", "kc452"}, 0x5031, 4, 4, "kc452.kvs"},
    {99, CLASS_CORE14, "__KC452L", {"kvkc452l", "kc452l", "kc452"}, 0x5031, 1, 4, "kc452l.kvs"},
    {100, CLASS_CORE14, "__KC460", {"kvkc460", "kc460", "kc460"}, 0x5032, 2, 2, "kc460.kvs"},
    {101, CLASS_CORE14, "__KC466", {"kvkc466", "kc466", "kc466"}, 0x5033, 4, 2, "kc466.kvs"},
    {102, CLASS_CORE14, "__KC472", {"kvkc472", "kc472", "kc472"}, 0x5034, 1, 4, "kc472.kvs"},
    {103, CLASS_CORE14, "__KC478", {"kvkc478", "kc478", "kc478"}, 0x5035, 2, 4, "kc478.kvs"},
    {104, CLASS_CORE14, "__KC480", {"kvkc480", "kc480", "kc480"}, 0x5036, 4, 2, "kc480.kvs"},
    {105, CLASS_CORE14, "__KC486", {"kvkc486", "kc486", "kc486"}, 0x5037, 1, 2, "kc486.kvs"},
    {106, CLASS_CORE14, "__KC492", {"kvkc492", "kc492", "kc492"}, 0x5038, 2, 4, "kc492.kvs"},
    {107, CLASS_CORE14, "__KC498", {"kvkc498", "kc498", "kc498"}, 0x5039, 4, 4, "kc498.kvs"},
    {108, CLASS_CORE14, "__KC500", {"kvkc500", "kc500", "kc500"}, 0x503a, 1, 2, "kc500.kvs"},
    {109, CLASS_CORE14, "__KC506", {"kvkc506", "kc506", "kc506"}, 0x503b, 2, 2, "kc506.kvs"},
    {110, CLASS_CORE14, "__KC512", {"kvkc512", "kc512", "kc512"}, 0x503c, 4, 4, "kc512.kvs"},
    {111, CLASS_CORE14, "__KC518", {"kvkc518", "kc518", "kc518"}, 0x503d, 1, 4, "kc518.kvs"},
    {113, CLASS_CORE14, "__KC520", {"kvkc520", "kc520", "kc520"}, 0x503e, 2, 2, "kc520.kvs"},
    {114, CLASS_CORE14, "__KC526", {"kvkc526", "kc526", "kc526"}, 0x503f, 4, 2, "kc526.kvs"},
    {112, CLASS_CORE14, "__KC532", {"kvkc532", "kc532", "kc532"}, 0x5040, 1, 4, "kc532.kvs"},
    {115, CLASS_CORE14, "__KC538", {"kvkc538", "kc538", "kc538"}, 0x5041, 2, 4, "kc538.kvs"},
    {116, CLASS_CORE14, "__KC540", {"kvkc540", "kc540", "kc540"}, 0x5042, 4, 2, "kc540.kvs"},
    {117, CLASS_CORE14, "__KC546", {"kvkc546", "kc546", "kc546"}, 0x5043, 1, 2, "kc546.kvs"},
    {118, CLASS_CORE14, "__KC552", {"kvkc552", "kc552", "kc552"}, 0x5044, 2, 4, "kc552.kvs"},
    {119, CLASS_CORE14, "__KC558", {"kvkc558", "kc558", "kc558"}, 0x5045, 4, 4, "kc558.kvs"},
    {120, CLASS_CORE14, "__KC560", {"kvkc560", "kc560", "kc560"}, 0x5046, 1, 2, "kc560.kvs"},
    {121, CLASS_CORE14, "__KC566", {"kvkc566", "kc566", "kc566"}, 0x5047, 2, 2, "kc566.kvs"},
    {122, CLASS_CORE14, "__KC572", {"kvkc572", "kc572", "kc572"}, 0x5048, 4, 4, "kc572.kvs"},
    {123, CLASS_CORE14, "__KC578", {"kvkc578", "kc578", "kc578"}, 0x5049, 1, 4, "kc578.kvs"},
    {124, CLASS_CORE14, "__KC580", {"kvkc580", "kc580", "kc580"}, 0x504a, 2, 2, "kc580.kvs"},
    {125, CLASS_CORE14, "__KC586", {"kvkc586", "kc586", "kc586"}, 0x504b, 4, 2, "kc586.kvs"},
    {126, CLASS_CORE14, "__KC592", {"kvkc592", "kc592", "kc592"}, 0x504c, 1, 4, "kc592.kvs"},
    {127, CLASS_CORE14, "__KC598", {"kvkc598", "kc598", "kc598"}, 0x504d, 2, 4, "kc598.kvs"},
    {128, CLASS_CORE14, "__KC600", {"kvkc600", "kc600", "kc600"}, 0x504e, 4, 2, "kc600.kvs"},
    {129, CLASS_CORE14, "__KC606", {"kvkc606", "kc606", "kc606"}, 0x504f, 1, 2, "kc606.kvs"},
    {130, CLASS_CORE14, "__KC612", {"kvkc612", "kc612", "kc612"}, 0x5050, 2, 4, "kc612.kvs"},
    {131, CLASS_CORE14, "__KC618", {"kvkc618", "kc618", "kc618"}, 0x5051, 4, 4, "kc618.kvs"},
    {132, CLASS_CORE14, "__KC620", {"kvkc620", "kc620", "kc620"}, 0x5052, 1, 2, "kc620.kvs"},
    {133, CLASS_CORE14, "__KC626", {"kvkc626", "kc626", "kc626"}, 0x5053, 2, 2, "kc626.kvs"},
    {134, CLASS_CORE14, "__KC632", {"kvkc632", "kc632", "kc632"}, 0x5054, 4, 4, "kc632.kvs"},
    {135, CLASS_CORE14, "__KC638", {"kvkc638", "kc638", "kc638"}, 0x5055, 1, 4, "kc638.kvs"},
    {136, CLASS_CORE14, "__KC640", {"kvkc640", "kc640", "kc640"}, 0x5056, 2, 2, "kc640.kvs"},
    {137, CLASS_CORE14, "__KC646", {"kvkc646", "kc646", "kc646"}, 0x5057, 4, 2, "kc646.kvs"},
    {138, CLASS_CORE14, "__KC652", {"kvkc652", "kc652", "kc652"}, 0x5058, 1, 4, "kc652.kvs"},
    {139, CLASS_CORE14, "__KC652L", {"kvkc652l", "kc652l", "kc652"}, 0x5058, 2, 4, "kc652l.kvs"},
    {140, CLASS_CORE14, "__KC660", {"kvkc660", "kc660", "kc660"}, 0x5059, 4, 2, "kc660.kvs"},
    {141, CLASS_CORE14, "__KC666", {"kvkc666", "kc666", "kc666"}, 0x505a, 1, 2, "kc666.kvs"},
    {142, CLASS_CORE14, "__KC672", {"kvkc672", "kc672", "kc672"}, 0x505b, 2, 4, "kc672.kvs"},
    {143, CLASS_CORE14, "__KC678", {"kvkc678", "kc678", "kc678"}, 0x505c, 4, 4, "kc678.kvs"},
    {144, CLASS_CORE14, "__KC680", {"kvkc680", "kc680", "kc680"}, 0x505d, 1, 2, "kc680.kvs"},
    {145, CLASS_CORE14, "__KC686", {"kvkc686", "kc686", "kc686"}, 0x505e, 2, 2, "kc686.kvs"},
    {146, CLASS_CORE14, "__KC692", {"kvkc692", "kc692", "kc692"}, 0x505f, 4, 4, "kc692.kvs"},
    {147, CLASS_CORE14, "__KC698", {"kvkc698", "kc698", "kc698"}, 0x5060, 1, 4, "kc698.kvs"},
    {148, CLASS_CORE14, "__KC700", {"kvkc700", "kc700", "kc700"}, 0x5061, 2, 2, "kc700.kvs"},
    {149, CLASS_CORE14, "__KC706", {"kvkc706", "kc706", "kc706"}, 0x5062, 4, 2, "kc706.kvs"},
    {150, CLASS_CORE14, "__KC712", {"kvkc712", "kc712", "kc712"}, 0x5063, 1, 4, "kc712.kvs"},
    {151, CLASS_CORE14, "__KC718", {"kvkc718", "kc718", "kc718"}, 0x5064, 2, 4, "kc718.kvs"},
    {152, CLASS_CORE14, "__KC720", {"kvkc720", "kc720", "kc720"}, 0x5065, 4, 2, "kc720.kvs"},
    {153, CLASS_CORE14, "__KC726", {"kvkc726", "kc726", "kc726"}, 0x5066, 1, 2, "kc726.kvs"},
    {154, CLASS_CORE14, "__KC732", {"kvkc732", "kc732", "kc732"}, 0x5067, 2, 4, "kc732.kvs"},
    {155, CLASS_CORE14, "__KC738", {"kvkc738", "kc738", "kc738"}, 0x5068, 4, 4, "kc738.kvs"},
    {156, CLASS_CORE14, "__KC740", {"kvkc740", "kc740", "kc740"}, 0x5069, 1, 2, "kc740.kvs"},
    {157, CLASS_CORE14, "__KC746", {"kvkc746", "kc746", "kc746"}, 0x506a, 2, 2, "kc746.kvs"},
    {158, CLASS_CORE14, "__KC752", {"kvkc752", "kc752", "kc752"}, 0x506b, 4, 4, "kc752.kvs"},
    {159, CLASS_CORE14, "__KC758", {"kvkc758", "kc758", "kc758"}, 0x506c, 1, 4, "kc758.kvs"},
    {160, CLASS_CORE14, "__KC760", {"kvkc760", "kc760", "kc760"}, 0x506d, 2, 2, "kc760.kvs"},
    {161, CLASS_CORE14, "__KC766", {"kvkc766", "kc766", "kc766"}, 0x506e, 4, 2, "kc766.kvs"},
    {162, CLASS_CORE14, "__KC772", {"kvkc772", "kc772", "kc772"}, 0x506f, 1, 4, "kc772.kvs"},
    {163, CLASS_CORE14, "__KC778", {"kvkc778", "kc778", "kc778"}, 0x5070, 2, 4, "kc778.kvs"},
    {164, CLASS_CORE14, "__KC780", {"kvkc780", "kc780", "kc780"}, 0x5071, 4, 2, "kc780.kvs"},
    {165, CLASS_CORE14, "__KC786", {"kvkc786", "kc786", "kc786"}, 0x5072, 1, 2, "kc786.kvs"},
    {166, CLASS_CORE14, "__KC792", {"kvkc792", "kc792", "kc792"}, 0x5073, 2, 4, "kc792.kvs"},
    {167, CLASS_CORE14, "__KC798", {"kvkc798", "kc798", "kc798"}, 0x5074, 4, 4, "kc798.kvs"},
    {168, CLASS_CORE14, "__KC800", {"kvkc800", "kc800", "kc800"}, 0x5075, 1, 2, "kc800.kvs"},
    {169, CLASS_CORE14, "__KC800L", {"kvkc800l", "kc800l", "kc800"}, 0x5075, 2, 2, "kc800l.kvs"},
    {170, CLASS_CORE14, "__KC812", {"kvkc812", "kc812", "kc812"}, 0x5076, 4, 4, "kc812.kvs"},
    {171, CLASS_CORE14, "__KC818", {"kvkc818", "kc818", "kc818"}, 0x5077, 1, 4, "kc818.kvs"},
    {172, CLASS_CORE14, "__KC820", {"kvkc820", "kc820", "kc820"}, 0x5078, 2, 2, "kc820.kvs"},
    {173, CLASS_CORE14, "__KC826", {"kvkc826", "kc826", "kc826"}, 0x5079, 4, 2, "kc826.kvs"},
    {174, CLASS_CORE14, "__KC832", {"kvkc832", "kc832", "kc832"}, 0x507a, 1, 4, "kc832.kvs"},
    {175, CLASS_CORE14, "__KC838", {"kvkc838", "kc838", "kc838"}, 0x507b, 2, 4, "kc838.kvs"},
    {176, CLASS_CORE14, "__KC840", {"kvkc840", "kc840", "kc840"}, 0x507c, 4, 2, "kc840.kvs"},
    {177, CLASS_CORE14, "__KC846", {"kvkc846", "kc846", "kc846"}, 0x507d, 1, 2, "kc846.kvs"},
    {178, CLASS_CORE14, "__KC852", {"kvkc852", "kc852", "kc852"}, 0x507e, 2, 4, "kc852.kvs"},
    {179, CLASS_CORE16, "__KD310", {"kvkd310", "kd310", "kd310"}, 0x6001, 0, 16, "kd310.kvs"},
    {180, CLASS_CORE16, "__KD330", {"kvkd330", "kd330", "kd330"}, 0x6002, 0, 16, "kd330.kvs"},
    {181, CLASS_CORE16, "__KD350", {"kvkd350", "kd350", "kd350"}, 0x6003, 0, 16, "kd350.kvs"},
    {182, CLASS_CORE16, "__KD370", {"kvkd370", "kd370", "kd370"}, 0x6004, 0, 16, "kd370.kvs"},
    {183, CLASS_CORE16, "__KD390", {"kvkd390", "kd390", "kd390"}, 0x6005, 0, 16, "kd390.kvs"},
    {184, CLASS_CORE16, "__KD410", {"kvkd410", "kd410", "kd410"}, 0x6006, 0, 16, "kd410.kvs"},
    {185, CLASS_CORE16, "__KD430", {"kvkd430", "kd430", "kd430"}, 0x6007, 0, 16, "kd430.kvs"},
    {186, CLASS_CORE16, "__KD450", {"kvkd450", "kd450", "kd450"}, 0x6008, 0, 16, "kd450.kvs"},
    {187, CLASS_CORE16, "__KD470", {"kvkd470", "kd470", "kd470"}, 0x6009, 0, 16, "kd470.kvs"},
    {188, CLASS_CORE16, "__KD490", {"kvkd490", "kd490", "kd490"}, 0x600a, 0, 16, "kd490.kvs"},
    {189, CLASS_CORE16, "__KD510", {"kvkd510", "kd510", "kd510"}, 0x600b, 0, 16, "kd510.kvs"},
    {190, CLASS_CORE16, "__KD530", {"kvkd530", "kd530", "kd530"}, 0x600c, 0, 16, nullptr},
    {191, CLASS_CORE16_BYTE, "__KE1100", {"kvke1100", "ke1100", "ke1100"}, 0x7001, 0, 12, "ke1100.kvs"},
    {192, CLASS_CORE16_BYTE, "__KE1126", {"kvke1126", "ke1126", "ke1126"}, 0x7002, 0, 16, "ke1126.kvs"},
    {193, CLASS_CORE16_BYTE, "__KE1152", {"kvke1152", "ke1152", "ke1152"}, 0x7003, 0, 12, "ke1152.kvs"},
    {194, CLASS_CORE16_BYTE, "__KE1178", {"kvke1178", "ke1178", "ke1178"}, 0x7004, 0, 16, "ke1178.kvs"},
    {195, CLASS_CORE16_BYTE, "__KE1204", {"kvke1204", "ke1204", "ke1204"}, 0x7005, 0, 12, "ke1204.kvs"},
    {196, CLASS_CORE16_BYTE, "__KE1225", {"kvke1225", "ke1225", "ke1225"}, 0x7006, 0, 16, "ke1225.kvs"},
    {197, CLASS_CORE16_BYTE, "__KE1251", {"kvke1251", "ke1251", "ke1251"}, 0x7007, 0, 12, "ke1251.kvs"},
    {198, CLASS_CORE16_BYTE, "__KE1277", {"kvke1277", "ke1277", "ke1277"}, 0x7008, 0, 16, "ke1277.kvs"},
    {199, CLASS_CORE16_BYTE, "__KE1303", {"kvke1303", "ke1303", "ke1303"}, 0x7009, 0, 12, "ke1303.kvs"},
    {200, CLASS_CORE16_BYTE, "__KE1329", {"kvke1329", "ke1329", "ke1329"}, 0x700a, 0, 16, "ke1329.kvs"},
    {201, CLASS_CORE16_BYTE, "__KE1350", {"kvke1350", "ke1350", "ke1350"}, 0x700b, 0, 12, "ke1350.kvs"},
    {202, CLASS_CORE16_BYTE, "__KE1376", {"kvke1376", "ke1376", "ke1376"}, 0x700c, 0, 16, "ke1376.kvs"},
    {204, CLASS_CORE16_BYTE, "__KE1402", {"kvke1402", "ke1402", "ke1402"}, 0x700d, 0, 12, "ke1402.kvs"},
    {203, CLASS_CORE16_BYTE, "__KE1428", {"kvke1428", "ke1428", "ke1428"}, 0x700e, 0, 16, "ke1428.kvs"},
    {205, CLASS_CORE16_BYTE, "__KE1454", {"kvke1454", "ke1454", "ke1454"}, 0x700f, 0, 12, "ke1454.kvs"},
    {206, CLASS_CORE16_BYTE, "__KE1475", {"kvke1475", "ke1475", "ke1475"}, 0x7010, 0, 16, "ke1475.kvs"},
    {207, CLASS_CORE16_BYTE, "__KE1475L", {"kvke1475l", "ke1475l", "ke1475"}, 0x7010, 0, 12, "ke1475l.kvs"},
    {208, CLASS_CORE16_BYTE, "__KE1527", {"kvke1527", "ke1527", "ke1527"}, 0x7011, 0, 16, "ke1527.kvs"},
    {209, CLASS_CORE16_BYTE, "__KE1553", {"kvke1553", "ke1553", "ke1553"}, 0x7012, 0, 12, "ke1553.kvs"},
    {210, CLASS_CORE16_BYTE, "__KE1579", {"kvke1579", "ke1579", "ke1579"}, 0x7013, 0, 16, "ke1579.kvs"},
    {211, CLASS_CORE16_BYTE, "__KE1600", {"kvke1600", "ke1600", "ke1600"}, 0x7014, 0, 12, "ke1600.kvs"},
    {212, CLASS_CORE16_BYTE, "__KE1626", {"kvke1626", "ke1626", "ke1626"}, 0x7015, 0, 16, "ke1626.kvs"},
    {213, CLASS_CORE16_BYTE, "__KE1652", {"kvke1652", "ke1652", "ke1652"}, 0x7016, 0, 12, "ke1652.kvs"},
    {214, CLASS_CORE16_BYTE, "__KE1678", {"kvke1678", "ke1678", "ke1678"}, 0x7017, 0, 16, "ke1678.kvs"},
    {215, CLASS_CORE16_BYTE, "__KE1704", {"kvke1704", "ke1704", "ke1704"}, 0x7018, 0, 12, "ke1704.kvs"},
    {216, CLASS_CORE16_BYTE, "__KE1725", {"kvke1725", "ke1725", "ke1725"}, 0x7019, 0, 16, "ke1725.kvs"},
    {217, CLASS_CORE16_BYTE, "__KE1751", {"kvke1751", "ke1751", "ke1751"}, 0x701a, 0, 12, "ke1751.kvs"},
    {218, CLASS_CORE16_BYTE, "__KE1777", {"kvke1777", "ke1777", "ke1777"}, 0x701b, 0, 16, "ke1777.kvs"},
    {219, CLASS_CORE16_BYTE, "__KE1803", {"kvke1803", "ke1803", "ke1803"}, 0x701c, 0, 12, "ke1803.kvs"},
    {220, CLASS_CORE16_BYTE, "__KE1829", {"kvke1829", "ke1829", "ke1829"}, 0x701d, 0, 16, "ke1829.kvs"},
    {221, CLASS_CORE16_BYTE, "__KE1850", {"kvke1850", "ke1850", "ke1850"}, 0x701e, 0, 12, "ke1850.kvs"},
    {222, CLASS_CORE16_BYTE, "__KE1876", {"kvke1876", "ke1876", "ke1876"}, 0x701f, 0, 16, "ke1876.kvs"},
    {223, CLASS_CORE16_BYTE, "__KE1902", {"kvke1902", "ke1902", "ke1902"}, 0x7020, 0, 12, "ke1902.kvs"},
    {224, CLASS_CORE16_BYTE, "__KE1928", {"kvke1928", "ke1928", "ke1928"}, 0x7021, 0, 16, "ke1928.kvs"},
    {225, CLASS_CORE16_BYTE, "__KE1954", {"kvke1954", "ke1954", "ke1954"}, 0x7022, 0, 12, "ke1954.kvs"},
    {226, CLASS_CORE16_BYTE, "__KE1975", {"kvke1975", "ke1975", "ke1975"}, 0x7023, 0, 16, "ke1975.kvs"},
    {227, CLASS_CORE16_BYTE, "__KE2001", {"kvke2001", "ke2001", "ke2001"}, 0x7024, 0, 12, "ke2001.kvs"},
    {228, CLASS_CORE16_BYTE, "__KE2027", {"kvke2027", "ke2027", "ke2027"}, 0x7025, 0, 16, "ke2027.kvs"},
    {229, CLASS_CORE16_BYTE, "__KE2053", {"kvke2053", "ke2053", "ke2053"}, 0x7026, 0, 12, "ke2053.kvs"},
    {230, CLASS_CORE16_BYTE, "__KE2079", {"kvke2079", "ke2079", "ke2079"}, 0x7027, 0, 16, "ke2079.kvs"},
    {231, CLASS_CORE16_BYTE, "__KE2100", {"kvke2100", "ke2100", "ke2100"}, 0x7028, 0, 12, "ke2100.kvs"},
    {232, CLASS_CORE16_BYTE, "__KE2126", {"kvke2126", "ke2126", "ke2126"}, 0x7029, 0, 16, "ke2126.kvs"},
    {233, CLASS_CORE16_BYTE, "__KE2152", {"kvke2152", "ke2152", "ke2152"}, 0x702a, 0, 12, "ke2152.kvs"},
    {234, CLASS_CORE16_BYTE, "__KE2178", {"kvke2178", "ke2178", "ke2178"}, 0x702b, 0, 16, "ke2178.kvs"},
    {235, CLASS_CORE16_BYTE, "__KE2204", {"kvke2204", "ke2204", "ke2204"}, 0x702c, 0, 12, "ke2204.kvs"},
    {236, CLASS_CORE16_BYTE, "__KE2225", {"kvke2225", "ke2225", "ke2225"}, 0x702d, 0, 16, "ke2225.kvs"},
    {237, CLASS_CORE16_BYTE, "__KE2251", {"kvke2251", "ke2251", "ke2251"}, 0x702e, 0, 12, "ke2251.kvs"},
    {238, CLASS_CORE16_BYTE, "__KE2277", {"kvke2277", "ke2277", "ke2277"}, 0x702f, 0, 16, "ke2277.kvs"},
    {239, CLASS_CORE16_BYTE, "__KE2303", {"kvke2303", "ke2303", "ke2303"}, 0x7030, 0, 12, "ke2303.kvs"},
    {240, CLASS_CORE16_BYTE, "__KE2329", {"kvke2329", "ke2329", "ke2329"}, 0x7031, 0, 16, "ke2329.kvs"},
    {241, CLASS_CORE16_BYTE, "__KE2350", {"kvke2350", "ke2350", "ke2350"}, 0x7032, 0, 12, "ke2350.kvs"},
    {242, CLASS_CORE16_BYTE, "__KE2376", {"kvke2376", "ke2376", "ke2376"}, 0x7033, 0, 16, "ke2376.kvs"},
    {243, CLASS_CORE16_BYTE, "__KE2402", {"kvke2402", "ke2402", "ke2402"}, 0x7034, 0, 12, "ke2402.kvs"},
    {244, CLASS_CORE16_BYTE, "__KE2428", {"kvke2428", "ke2428", "ke2428"}, 0x7035, 0, 16, "ke2428.kvs"},
    {245, CLASS_CORE16_BYTE, "__KE2454", {"kvke2454", "ke2454", "ke2454"}, 0x7036, 0, 12, "ke2454.kvs"},
    {246, CLASS_CORE16_BYTE, "__KE2475", {"kvke2475", "ke2475", "ke2475"}, 0x7037, 0, 16, "ke2475.kvs"},
    {247, CLASS_CORE16_BYTE, "__KE2501", {"kvke2501", "ke2501", "ke2501"}, 0x7038, 0, 12, "ke2501.kvs"},
    {248, CLASS_CORE16_BYTE, "__KE2527", {"kvke2527", "ke2527", "ke2527"}, 0x7039, 0, 16, "ke2527.kvs"},
    {249, CLASS_CORE16_BYTE, "__KE2553", {"kvke2553", "ke2553", "ke2553"}, 0x703a, 0, 12, "ke2553.kvs"},
    {250, CLASS_CORE16_BYTE, "__KE2579", {"kvke2579", "ke2579", "ke2579"}, 0x703b, 0, 16, "ke2579.kvs"},
    {252, CLASS_CORE16_BYTE, "__KE2600", {"kvke2600", "ke2600", "ke2600"}, 0x703c, 0, 12, "ke2600.kvs"},
    {253, CLASS_CORE16_BYTE, "__KE2600L", {"kvke2600l", "ke2600l", "ke2600"}, 0x703c, 0, 16, "ke2600l.kvs"},
    {254, CLASS_CORE16_BYTE, "__KE2652", {"kvke2652", "ke2652", "ke2652"}, 0x703d, 0, 12, "ke2652.kvs"},
    {251, CLASS_CORE16_BYTE, "__KE2678", {"kvke2678", "ke2678", "ke2678"}, 0x703e, 0, 16, "ke2678.kvs"},
    {255, CLASS_CORE16_BYTE, "__KE2704", {"kvke2704", "ke2704", "ke2704"}, 0x703f, 0, 12, "ke2704.kvs"},
    {256, CLASS_CORE16_BYTE, "__KE2725", {"kvke2725", "ke2725", "ke2725"}, 0x7040, 0, 16, "ke2725.kvs"},
    {257, CLASS_CORE16_BYTE, "__KE2751", {"kvke2751", "ke2751", "ke2751"}, 0x7041, 0, 12, "ke2751.kvs"},
    {258, CLASS_CORE16_BYTE, "__KE2777", {"kvke2777", "ke2777", "ke2777"}, 0x7042, 0, 16, "ke2777.kvs"},
    {259, CLASS_CORE16_BYTE, "__KE2803", {"kvke2803", "ke2803", "ke2803"}, 0x7043, 0, 12, "ke2803.kvs"},
    {260, CLASS_CORE16_BYTE, "__KE2829", {"kvke2829", "ke2829", "ke2829"}, 0x7044, 0, 16, "ke2829.kvs"},
    {261, CLASS_CORE16_BYTE, "__KE2850", {"kvke2850", "ke2850", "ke2850"}, 0x7045, 0, 12, "ke2850.kvs"},
    {262, CLASS_CORE16_BYTE, "__KE2876", {"kvke2876", "ke2876", "ke2876"}, 0x7046, 0, 16, "ke2876.kvs"},
    {263, CLASS_CORE16_BYTE, "__KE2902", {"kvke2902", "ke2902", "ke2902"}, 0x7047, 0, 12, "ke2902.kvs"},
    {264, CLASS_CORE16_BYTE, "__KE2928", {"kvke2928", "ke2928", "ke2928"}, 0x7048, 0, 16, "ke2928.kvs"},
    {265, CLASS_CORE16_BYTE, "__KE2954", {"kvke2954", "ke2954", "ke2954"}, 0x7049, 0, 12, "ke2954.kvs"},
    {266, CLASS_CORE16_BYTE, "__KE2975", {"kvke2975", "ke2975", "ke2975"}, 0x704a, 0, 16, "ke2975.kvs"},
    {267, CLASS_CORE16_BYTE, "__KE3001", {"kvke3001", "ke3001", "ke3001"}, 0x704b, 0, 12, "ke3001.kvs"},
    {268, CLASS_CORE16_BYTE, "__KE3027", {"kvke3027", "ke3027", "ke3027"}, 0x704c, 0, 16, "ke3027.kvs"},
    {269, CLASS_CORE16_BYTE, "__KE3053", {"kvke3053", "ke3053", "ke3053"}, 0x704d, 0, 12, "ke3053.kvs"},
    {270, CLASS_CORE16_BYTE, "__KE3079", {"kvke3079", "ke3079", "ke3079"}, 0x704e, 0, 16, "ke3079.kvs"},
    {271, CLASS_CORE16_BYTE, "__KE3100", {"kvke3100", "ke3100", "ke3100"}, 0x704f, 0, 12, "ke3100.kvs"},
    {272, CLASS_CORE16_BYTE, "__KE3100L", {"kvke3100l", "ke3100l", "ke3100"}, 0x704f, 0, 16, "ke3100l.kvs"},
    {273, CLASS_CORE16_BYTE, "__KE3100LT", {"kvke3100lt", "ke3100lt", "ke3100"}, 0x704f, 0, 12, "ke3100lt.kvs"},
    {274, CLASS_CORE16_BYTE, "__KE3178", {"kvke3178", "ke3178", "ke3178"}, 0x7050, 0, 16, "ke3178.kvs"},
    {275, CLASS_CORE16_BYTE, "__KE3204", {"kvke3204", "ke3204", "ke3204"}, 0x7051, 0, 12, "ke3204.kvs"},
    {276, CLASS_CORE16_BYTE, "__KE3225", {"kvke3225", "ke3225", "ke3225"}, 0x7052, 0, 16, "ke3225.kvs"},
    {277, CLASS_CORE16_BYTE, "__KE3251", {"kvke3251", "ke3251", "ke3251"}, 0x7053, 0, 12, "ke3251.kvs"},
    {278, CLASS_CORE16_BYTE, "__KE3277", {"kvke3277", "ke3277", "ke3277"}, 0x7054, 0, 16, "ke3277.kvs"},
    {279, CLASS_CORE16_BYTE, "__KE3303", {"kvke3303", "ke3303", "ke3303"}, 0x7055, 0, 12, "ke3303.kvs"},
    {280, CLASS_CORE16_BYTE, "__KE3329", {"kvke3329", "ke3329", "ke3329"}, 0x7056, 0, 16, "ke3329.kvs"},
    {281, CLASS_CORE16_BYTE, "__KE3350", {"kvke3350", "ke3350", "ke3350"}, 0x7057, 0, 12, "ke3350.kvs"},
    {282, CLASS_CORE16_BYTE, "__KE3376", {"kvke3376", "ke3376", "ke3376"}, 0x7058, 0, 16, "ke3376.kvs"},
    {283, CLASS_CORE16_BYTE, "__KE3402", {"kvke3402", "ke3402", "ke3402"}, 0x7059, 0, 12, "ke3402.kvs"},
    {284, CLASS_CORE16_BYTE, "__KE3428", {"kvke3428", "ke3428", "ke3428"}, 0x705a, 0, 16, "ke3428.kvs"},
    {285, CLASS_CORE16_BYTE, "__KE3454", {"kvke3454", "ke3454", "ke3454"}, 0x705b, 0, 12, "ke3454.kvs"},
    {286, CLASS_CORE16_BYTE, "__KE3475", {"kvke3475", "ke3475", "ke3475"}, 0x705c, 0, 16, nullptr},
    {287, CLASS_CORE16_BYTE, "__KE3501", {"kvke3501", "ke3501", "ke3501"}, 0x705d, 0, 12, nullptr},
    {288, CLASS_CORE16_BYTE, "__KE3527", {"kvke3527", "ke3527", "ke3527"}, 0x705e, 0, 16, nullptr},
    {289, CLASS_CORE16_BYTE, "__KE3553", {"kvke3553", "ke3553", "ke3553"}, 0x705f, 0, 12, nullptr},
    {290, CLASS_XCORE14, "__KX400", {"kvkx400", "kx400", "kx400"}, 0x20011, 4, 3, "kx400.kvs"},
    {291, CLASS_XCORE14, "__KX412", {"kvkx412", "kx412", "kx412"}, 0x20012, 4, 4, "kx412.kvs"},
    {292, CLASS_XCORE14, "__KX424", {"kvkx424", "kx424", "kx424"}, 0x20013, 4, 3, "kx424.kvs"},
    {293, CLASS_XCORE14, "__KX436", {"kvkx436", "kx436", "kx436"}, 0x20014, 4, 4, "kx436.kvs"},
    {294, CLASS_XCORE14, "__KX448", {"kvkx448", "kx448", "kx448"}, 0x20015, 4, 3, "kx448.kvs"},
    {295, CLASS_XCORE14, "__KX460", {"kvkx460", "kx460", "kx460"}, 0x20016, 4, 4, "kx460.kvs"},
    {296, CLASS_XCORE14, "__KX472", {"kvkx472", "kx472", "kx472"}, 0x20017, 4, 3, "kx472.kvs"},
    {297, CLASS_XCORE14, "__KX484", {"kvkx484", "kx484", "kx484"}, 0x20018, 4, 4, "kx484.kvs"},
    {298, CLASS_XCORE14, "__KX496", {"kvkx496", "kx496", "kx496"}, 0x20019, 4, 3, "kx496.kvs"},
    {299, CLASS_XCORE14, "__KX508", {"kvkx508", "kx508", "kx508"}, 0x2001a, 4, 4, "kx508.kvs"},
    {300, CLASS_XCORE16, "__KY600", {"kvky600", "ky600", "ky600"}, 0x20041, 0, 12, "ky600.kvs"},
    {301, CLASS_XCORE16, "__KY624", {"kvky624", "ky624", "ky624"}, 0x20042, 0, 16, "ky624.kvs"},
    {302, CLASS_XCORE16, "__KY648", {"kvky648", "ky648", "ky648"}, 0x20043, 0, 12, "ky648.kvs"},
    {303, CLASS_XCORE16, "__KY672", {"kvky672", "ky672", "ky672"}, 0x20044, 0, 16, "ky672.kvs"},
    {304, CLASS_XCORE16, "__KY696", {"kvky696", "ky696", "ky696"}, 0x20045, 0, 12, "ky696.kvs"},
    {305, CLASS_XCORE16_B, "__KZ700", {"kvkz700", "kz700", "kz700"}, 0x20068, 0, 12, "kz700.kvs"},
    {306, CLASS_XCORE16_B, "__KZ716", {"kvkz716", "kz716", "kz716"}, 0x20069, 0, 16, "kz716.kvs"},
    {307, CLASS_XCORE16_B, "__KZ732", {"kvkz732", "kz732", "kz732"}, 0x2006a, 0, 12, "kz732.kvs"},
    {308, CLASS_XCORE16_B, "__KZ748", {"kvkz748", "kz748", "kz748"}, 0x2006c, 0, 16, "kz748.kvs"},
    {309, CLASS_XCORE16_B, "__KZ764", {"kvkz764", "kz764", "kz764"}, 0x2006d, 0, 12, "kz764.kvs"},
    {310, CLASS_XCORE16_B, "__KZ780", {"kvkz780", "kz780", "kz780"}, 0x2006e, 0, 16, "kz780.kvs"},
    {312, CLASS_XCORE16_B, "__KZ796", {"kvkz796", "kz796", "kz796"}, 0x2006f, 0, 12, "kz796.kvs"},
    {311, CLASS_XCORE16_B, "__KZ812", {"kvkz812", "kz812", "kz812"}, 0x20070, 0, 16, "kz812.kvs"},
    {313, CLASS_XCORE16_B, "__KZ828", {"kvkz828", "kz828", "kz828"}, 0x20071, 0, 12, "kz828.kvs"},
    {314, CLASS_XCORE16_B, "__KZ844", {"kvkz844", "kz844", "kz844"}, 0x20072, 0, 16, "kz844.kvs"},
    {315, CLASS_XCORE16_B, "__KZ860", {"kvkz860", "kz860", "kz860"}, 0x20073, 0, 12, "kz860.kvs"},
    {316, CLASS_XCORE16_B, "__KZ876", {"kvkz876", "kz876", "kz876"}, 0x20074, 0, 16, "kz876.kvs"},
    {317, CLASS_XCORE16_B, "__KZ892", {"kvkz892", "kz892", "kz892"}, 0x20075, 0, 12, "kz892.kvs"},
    {318, CLASS_XCORE16_B, "__KZ908", {"kvkz908", "kz908", "kz908"}, 0x20076, 0, 16, nullptr},
    {319, CLASS_XCORE16_B, "__KZ924", {"kvkz924", "kz924", "kz924"}, 0x20077, 0, 12, nullptr},
};
// clang-format on

namespace {

// A view of the whole table, all KV_PROCESSOR_COUNT rows in row order, made without copying. The
// indexes, the name search and the listing all walk the table through it. Their "first" and "last"
// therefore mean table order, not number order.
constexpr std::span<const kv_processor_info> rows{kv_processor_table};

// The first row of each value of the column `field`. The object reader asks
// for the processor of every member of a library, so the rows are looked up
// through an index made once instead of a walk of the table.
template <typename Value>
class first_rows {
 public:
  // Builds the index by walking the table from top to bottom. emplace leaves an existing key
  // alone, so for a value held by several rows the earliest row stays. For coff_type 0x300b, the
  // row numbered 13 ("kvka161") is stored and the row numbered 14 ("kvka161l") is skipped.
  // Reordering the table would change which row a lookup by that column returns.
  explicit first_rows(Value kv_processor_info::*field) {
    // row.*field reads the chosen column of each row through the member pointer. The stored
    // pointer addresses the row in the static table, so it stays valid for the whole run of the
    // program.
    for (const kv_processor_info& row : rows) index_.emplace(row.*field, &row);
  }
  // The first row whose column equals `value`, or nullptr.
  const kv_processor_info* find(Value value) const {
    // One hash lookup. A value that no row holds, such as number 0, gives nullptr; find, unlike
    // operator[], never adds a key.
    const auto found = index_.find(value);
    // Returns the stored row pointer itself, so two lookups of the same value give equal pointers
    // and callers may compare rows by address.
    return found == index_.end() ? nullptr : found->second;
  }

 private:
  // Maps each column value to the first row holding it. It is filled once in the constructor and
  // only read afterwards.
  std::unordered_map<Value, const kv_processor_info*> index_;
};

// Returns the row with the given processor number, or nullptr. The index is a function-local
// static, so it is built on the first call, by whichever caller comes first. The language makes
// that build happen once even when first calls race, and every later call is a single hash lookup.
const kv_processor_info* find_number(std::int32_t number) {
  // The member pointer picks the number column. Numbers that are out of table order, such as 27
  // and 28 or 112 to 114, are found like any other, since the index holds every number at once.
  static const first_rows<std::int32_t> by_number(&kv_processor_info::number);
  return by_number.find(number);
}

// Returns the row with the given COFF type, or nullptr. Because types repeat, this gives the
// earliest row of a type: 0x301e finds number 33 ("kvka280") and never number 34 ("kvka280l"), and
// type 0 finds the pseudo row "eeprom8".
const kv_processor_info* find_coff_type(std::uint32_t coff_type) {
  // A separate map keyed on type, built only when this lookup is first called. A program that
  // never asks by type never builds it.
  static const first_rows<std::uint32_t> by_coff_type(&kv_processor_info::coff_type);
  return by_coff_type.find(coff_type);
}

// Length of the short name, the second of the three names. The listing uses it both to find the
// column width and to pad each entry. Every row of the table has a non-null short name, so strlen
// always has a string to measure.
std::size_t short_name_length(const kv_processor_info& row) { return std::strlen(row.names[1]); }

// Picks one of a row's names by index: 0 full, 1 short, 2 bare, as in "kvka161l", "ka161l",
// "ka161" for the row numbered 14. The range check on `choice` runs before the null test, so an
// out-of-range choice is asserted against even when the lookup found no row.
const char* name_of(const kv_processor_info* row, int choice) {
  KV_ASSERT(!((choice < 0) || (choice > MAX_NAMES - 1)));
  // A missing row yields nullptr rather than a string, so callers of the name lookups must test
  // the result before use. A row that is found always has all three names.
  return row == nullptr ? nullptr : row->names[choice];
}

}  // namespace

// Maps the COFF processor type stored in an object file to the table number of the first row of
// that type, or 0 when no row has it. The value 0 is free to mean "none" because numbering starts
// at 1. Type 0 itself is not filtered here: it finds the pseudo row "eeprom8" and gives 1.
std::int32_t kv_processor_from_coff_type(std::uint32_t coff_type) {
  // Objects of the older type 0x20070 are read as the part that replaced it.
  if (coff_type == 0x20070) {
    // Rewrites the type before the lookup, so 0x20070 yields number 319 ("kvkz924") instead of 311
    // ("kvkz812"), the row that carries 0x20070 in the table. Only this lookup rewrites the type;
    // kv_processor_name_by_coff_type still names 0x20070 as "kvkz812".
    coff_type = 0x20077;
  }
  // A type shared by a base part and its low-power variants resolves to the earlier row, the base
  // part: 0x704f gives 271 ("kvke3100"), not 272 or 273.
  const kv_processor_info* row = find_coff_type(coff_type);
  // The number is returned rather than the row. Callers get the class, names, page and bank counts
  // and script from it through the number lookups below.
  return row == nullptr ? 0 : row->number;
}

// Returns the class column of the row with this number, or CLASS_NONE for a number no row has,
// such as 0 from a failed type lookup. The pseudo rows answer CLASS_EEPROM8 and CLASS_GENERIC.
std::int32_t kv_processor_class(std::int32_t number) {
  const kv_processor_info* row = find_number(number);
  // Every lookup by number below repeats this pattern: one hash lookup, then a fallback value when
  // the row is missing.
  return row == nullptr ? CLASS_NONE : row->processor_class;
}

// Returns the ROM width for a class, chosen by the class alone with no table lookup.
// CLASS_CORE16_BYTE answers 8, not 16, and CLASS_GENERIC counts as 12 like the base classes.
std::int32_t kv_class_rom_width(std::int32_t processor_class) {
  switch (processor_class) {
    // These classes, including the pseudo class CLASS_GENERIC, share a width of 12.
    case CLASS_GENERIC:
    case CLASS_CORE12:
    case CLASS_CORE12_B:
      return 12;
    // CLASS_XCORE14 gets the width of CLASS_CORE14; classes are grouped here by width, not by
    // where their rows stand in the table.
    case CLASS_CORE14:
    case CLASS_XCORE14:
      return 14;
    // The three classes of width 16; CLASS_CORE16_BYTE is handled apart below.
    case CLASS_CORE16:
    case CLASS_XCORE16:
    case CLASS_XCORE16_B:
      return 16;
    case CLASS_CORE16_BYTE:
      return 8;
    // CLASS_EEPROM8, CLASS_NONE and any value outside the listed classes fall here. Callers test
    // for KV_NO_ROM_WIDTH rather than for a width.
    default:
      return KV_NO_ROM_WIDTH;
  }
}

// Finds a row by any of its three names, compared without regard to case through POSIX strcasecmp.
// "KA100", "kvka100" and "ka100" all find the row numbered 3. `name` must be a non-null,
// terminated string, and a name that no row has gives nullptr.
const kv_processor_info* kv_processor_find_name(const char* name) {
  // A row matches when any one of its names equals `name`. Each row is tested against all of its
  // names, so the short name of one row and the bare name of another compete equally.
  const auto matches = [name](const kv_processor_info& row) {
    // Each candidate is compared in full: a prefix such as "ka16" matches nothing, and an empty
    // `name` matches no row, since no row has an empty name.
    return std::ranges::any_of(row.names, [name](const char* candidate) { return strcasecmp(candidate, name) == 0; });
  };
  // Of several matching rows the last one wins.
  const auto found = std::ranges::find_if(rows.rbegin(), rows.rend(), matches);
  // The reverse iterator is turned back into a pointer to the row itself. That pointer points into
  // the static table and needs no freeing.
  return found == rows.rend() ? nullptr : &*found;
}

// Returns name `choice` (0 full, 1 short, 2 bare) of the row with this number, or nullptr for a
// number no row has. Number 27 with choice 1 gives "ka251", because numbers are not in table order
// around there.
const char* kv_processor_name(std::int32_t number, int choice) { return name_of(find_number(number), choice); }

// Returns a name of the first row of a COFF type. A variant that shares its base part's type is
// never named this way: 0x5014 with choice 0 gives "kvkc300", not "kvkc300l".
const char* kv_processor_name_by_coff_type(std::uint32_t coff_type, int choice) {
  // Type 0 belongs to the pseudo rows only: no real processor has it.
  if (coff_type == 0) {
    // Without this early return, type 0 would find the "eeprom8" row, the first row of type 0 in
    // the index.
    return nullptr;
  }
  // Unlike kv_processor_from_coff_type, no type is rewritten first, so 0x20070 names the row
  // numbered 311.
  return name_of(find_coff_type(coff_type), choice);
}

// Returns the COFF type of the row with this number. It gives 0 both for a number no row has and
// for the two pseudo rows, so a 0 result does not tell whether the number exists;
// kv_processor_class does.
std::uint32_t kv_processor_coff_type(std::int32_t number) {
  const kv_processor_info* row = find_number(number);
  return row == nullptr ? 0 : row->coff_type;
}

// Returns the page count from the table, or 0 for a number no row has. The rows of the CORE16,
// CORE16_BYTE, XCORE16 and XCORE16_B classes also store 0, as do the pseudo rows, so 0 does not
// mean an unknown number.
std::int32_t kv_processor_num_pages(std::int32_t number) {
  const kv_processor_info* row = find_number(number);
  return row == nullptr ? 0 : row->num_pages;
}

// Returns the bank count from the table, or 0 for an unknown number or a pseudo row. Every other
// row stores a count from 1 to 16, such as 12 for "kvke1100" and 3 for "kvkx400".
std::int32_t kv_processor_num_banks(std::int32_t number) {
  const kv_processor_info* row = find_number(number);
  return row == nullptr ? 0 : row->num_banks;
}

// Returns the default linker script file name, or nullptr. The result is nullptr both for an
// unknown number and for rows that have no script: the pseudo rows and, among others, the rows
// numbered 190 and 286 to 289. The string lives in the static table and is not to be freed.
const char* kv_processor_script(std::int32_t number) {
  const kv_processor_info* row = find_number(number);
  return row == nullptr ? nullptr : row->script;
}

// Prints the short names of the listed rows to standard output in table order, six to a line, in
// columns of equal width. With `all` set, every listed row is printed. Otherwise only rows whose
// class equals `processor_class` exactly are printed, so a class with no listed rows prints
// nothing at all, not even a line break.
void kv_processor_list(bool all, std::int32_t processor_class) {
  constexpr int per_line = 6;
  // The width is taken from the whole table, not just the rows printed, so the columns stay the
  // same whatever the filter. The longest short name is "ke3100lt", eight characters, which gives
  // a width of 10.
  const auto longest = std::ranges::max_element(rows, {}, short_name_length);
  const int width = static_cast<int>(short_name_length(*longest)) + 2;

  // Only the extended-class rows at the end of the table are listed.
  int printed = 0;
  // KV_PROCESSOR_LIST_FIRST counts rows from 1, hence the minus one to get the index of the first
  // row to list. The subspan then runs to the end of the table.
  for (const kv_processor_info& row : rows.subspan(KV_PROCESSOR_LIST_FIRST - 1)) {
    // The filter applies after the start row is chosen, so `processor_class` can only select rows
    // inside the listed part. With `all` set, the class argument is ignored entirely.
    if (!all && row.processor_class != processor_class) {
      continue;
    }
    // Each name is followed by `width` minus its length in spaces, printed as an empty string
    // right-justified in that field: "kx400" gets 5 spaces to fill 10 columns. The last name of a
    // line is padded too, before the line break.
    std::printf("%s%*s", row.names[1], width - static_cast<int>(short_name_length(row)), "");
    // The count is raised before the test, so the break follows the 6th, 12th and later names. The
    // count runs only over printed rows, so rows skipped by the filter leave no gaps in a line.
    if (++printed % per_line == 0) {
      std::printf("\n");
    }
  }
  // Ends a last, partly filled line. When the count is a multiple of six, the loop has already
  // ended the line; when nothing was printed, the count is 0 and no blank line is written.
  if (printed % per_line != 0) {
    std::printf("\n");
  }
}
