# InvCholV of a listed subject.
id Row Subject
column Col format=10.4
