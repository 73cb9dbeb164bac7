MODULES = []

def figures():
    return []
