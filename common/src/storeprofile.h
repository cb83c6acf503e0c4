#pragma once
// The object store serves two programs. Where the table-drop utility's store
// behaves differently from the agent's (default members, text forms, removal
// probe, pool set-up, table drop), the program picks its profile once at
// start, before it makes any object or opens the database.
// The agent never picks one and keeps the default.
class CStoreProfile
{
public:
    enum Profile { Agent = 0, Utility = 1 };

    static void select(Profile profile);
    static Profile current();
    static bool utility() { return current() == Utility; }
};
