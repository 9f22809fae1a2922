// The floor of a whole-process figure: a C++ program that starts and exits.
int main()
{
    return 0;
}
